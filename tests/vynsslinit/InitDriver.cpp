// VYNSSLINIT_Init once, as a program of its own: a simulated user database, or a clock that
// libfaketime sets, has to be preloaded when a program starts, and the tool itself insists on
// an account that the library's own look-up then finds. Exit status 0 when Init succeeded;
// the library's line is all it writes.
//
// Given a directory as its argument, the driver first takes a mount namespace of its own (and
// a user namespace when it is not root) and binds that directory over /var/lib/systemd, so
// that the library finds the time synchronisation record the test wrote there and the
// machine's own is left alone. Exit status 77 when it cannot.
#include "vynsslinit/vynsslinit.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

constexpr int kCannotIsolate = 77;

bool writeFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && written;
}

// Maps the caller's own ids into a new user namespace, where it may mount.
bool enterUserNamespace() {
    const std::string uid = std::to_string(::getuid());
    const std::string gid = std::to_string(::getgid());
    return ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
           writeFile("/proc/self/setgroups", "deny") &&
           writeFile("/proc/self/uid_map", uid + " " + uid + " 1\n") &&
           writeFile("/proc/self/gid_map", gid + " " + gid + " 1\n");
}

bool bindSystemdState(const char* directory) {
    const bool isolated = ::geteuid() == 0 ? ::unshare(CLONE_NEWNS) == 0 : enterUserNamespace();
    return isolated && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(directory, "/var/lib/systemd", nullptr, MS_BIND, nullptr) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && !bindSystemdState(argv[1])) {
        std::perror("cannot bind the time synchronisation record in a namespace of its own");
        return kCannotIsolate;
    }
    const int result = VYNSSLINIT_Init();
    VYNSSLINIT_Uninit();
    return result == 1 ? 0 : 1;
}
