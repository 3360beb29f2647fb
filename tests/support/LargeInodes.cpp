#include "tests/support/LargeInodes.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace vyn::qor::testing {

namespace {

// The child's exit statuses.
enum Outcome : int { kPassed = 0, kFailed = 1, kNoNamespace = 2, kNoOverlay = 3, kSmallInode = 4 };

[[nodiscard]] Outcome mountOverlay(const std::filesystem::path& lower,
                                   const std::filesystem::path& mounted,
                                   const std::filesystem::path& scratch,
                                   const std::filesystem::path& probe) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return kNoNamespace;
    }
    const std::string upper = (scratch / "upper").string();
    const std::string work = (scratch / "work").string();
    if (::mount("qor-test", scratch.c_str(), "tmpfs", 0, nullptr) != 0 ||
        ::mkdir(upper.c_str(), 0700) != 0 || ::mkdir(work.c_str(), 0700) != 0) {
        return kNoOverlay;
    }
    const std::string options =
        "lowerdir=" + lower.string() + ",upperdir=" + upper + ",workdir=" + work + ",xino=on";
    if (::mount("qor-test", mounted.c_str(), "overlay", 0, options.c_str()) != 0) {
        return kNoOverlay;
    }
    struct stat status {};
    if (::stat(probe.c_str(), &status) != 0 ||
        static_cast<std::uint64_t>(status.st_ino) <= UINT32_MAX) {
        return kSmallInode;
    }
    return kPassed;
}

} // namespace

LargeInodeRun runOnLargeInodes(const std::filesystem::path& lower,
                               const std::filesystem::path& mounted,
                               const std::filesystem::path& scratch,
                               const std::filesystem::path& probe,
                               const std::function<bool()>& check) {
    LargeInodeRun run;
    if (::geteuid() != 0) {
        run.skipped = "needs root to mount an overlay";
        return run;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        Outcome outcome = mountOverlay(lower, mounted, scratch, probe);
        if (outcome == kPassed) {
            try {
                outcome = check() ? kPassed : kFailed;
            } catch (...) {
                outcome = kFailed;
            }
        }
        ::_exit(outcome);
    }
    int status = 0;
    if (child == -1 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        run.ran = true;
        return run;
    }
    switch (WEXITSTATUS(status)) {
    case kNoNamespace:
        run.skipped = "no mount namespace of its own for the overlay";
        return run;
    case kNoOverlay:
        run.skipped = "no overlay file system with xino";
        return run;
    case kSmallInode:
        run.skipped = "the overlay's inode numbers fit 32 bits";
        return run;
    default:
        run.ran = true;
        run.passed = WEXITSTATUS(status) == kPassed;
        return run;
    }
}

} // namespace vyn::qor::testing
