#include "tests/pelrin/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace vyn::pelrin::test {

namespace {

[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

struct Pipe {
    UniqueFd readEnd;
    UniqueFd writeEnd;
};

// Close-on-exec on both ends: the child keeps only what it dup2()s onto 0, 1 and 2, so a
// stream reaches end-of-file exactly when the child (and anything it started) is gone.
Pipe makePipe() {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        throwErrno("pipe2");
    }
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The exec interfaces take non-const pointers; they do not write through them.
std::vector<char*> pointerArray(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (const std::string& s : strings) {
        pointers.push_back(const_cast<char*>(s.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Owns a started child: one that was never waited for is killed and reaped, so no test leaves
// a process or a zombie behind whichever way it fails.
class ChildProcess {
public:
    explicit ChildProcess(pid_t pid) noexcept : pid_(pid) {}
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int ignored = 0;
            static_cast<void>(reap(ignored));
        }
    }

    // The raw wait status. Throws std::system_error when waitpid fails.
    [[nodiscard]] int wait() {
        int status = 0;
        if (!reap(status)) {
            throwErrno("waitpid");
        }
        return status;
    }

private:
    bool reap(int& status) noexcept {
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) {
                return false;
            }
        }
        pid_ = -1;
        return true;
    }

    pid_t pid_;
};

void writeErrno(int fd) noexcept {
    const int error = errno;
    static_cast<void>(::write(fd, &error, sizeof error));
}

// Runs in the forked child: async-signal-safe calls only, no allocation.
[[noreturn]] void execInChild(const char* program, char* const argv[], char* const envp[],
                              int outFd, int errFd, int statusFd) noexcept {
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input < 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(outFd, STDOUT_FILENO) < 0 ||
        ::dup2(errFd, STDERR_FILENO) < 0) {
        writeErrno(statusFd);
        ::_exit(127);
    }
    // A child that is expected to abort must not leave core files in the build tree.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::execve(program, argv, envp);
    writeErrno(statusFd);
    ::_exit(127);
}

// Blocks until the child has exec'd (the status pipe closes with nothing in it) or reports
// why it could not.
void awaitExec(UniqueFd& statusRead) {
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(statusRead.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        throwErrno("read");
    }
    if (got > 0) {
        throw std::system_error(error, std::generic_category(), "starting child");
    }
}

// Reads what is available on one stream; closes it at end-of-file.
void drain(UniqueFd& fd, std::string& sink) {
    std::array<char, 4096> buffer{};
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got > 0) {
        sink.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
        fd.reset();
    }
}

// Both streams are read together so that a child filling one pipe cannot stall the other.
void collect(UniqueFd& out, UniqueFd& err, ChildResult& result,
             std::chrono::steady_clock::time_point deadline) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    while (out.valid() || err.valid()) {
        std::array<pollfd, 2> fds{{{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}}};
        const auto left = duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            throw std::runtime_error("child still running at the deadline");
        }
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            throwErrno("poll");
        }
        if (fds[0].revents != 0) {
            drain(out, result.out);
        }
        if (fds[1].revents != 0) {
            drain(err, result.err);
        }
    }
}

} // namespace

ChildResult runChild(const Command& command, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Pipe out = makePipe();
    Pipe err = makePipe();
    Pipe status = makePipe();
    const std::vector<char*> argv = pointerArray(command.argv);
    const std::vector<char*> envp = pointerArray(command.environment);

    const pid_t pid = ::fork();
    if (pid < 0) {
        throwErrno("fork");
    }
    if (pid == 0) {
        execInChild(command.program.c_str(), argv.data(), envp.data(), out.writeEnd.get(),
                    err.writeEnd.get(), status.writeEnd.get());
    }
    ChildProcess child(pid);
    out.writeEnd.reset();
    err.writeEnd.reset();
    status.writeEnd.reset();
    awaitExec(status.readEnd);

    ChildResult result;
    collect(out.readEnd, err.readEnd, result, deadline);
    const int raw = child.wait();
    result.exited = WIFEXITED(raw);
    result.exitStatus = result.exited ? WEXITSTATUS(raw) : -1;
    result.termSignal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    return result;
}

Command emulatedCommand(const std::vector<std::string>& emulator, const std::string& program,
                        const std::vector<std::string>& args, const Environment& guestEnvironment,
                        const Environment& hostEnvironment) {
    Command command;
    if (emulator.empty()) {
        command.program = program;
        command.argv.push_back(program);
        command.environment = guestEnvironment;
    } else {
        command.program = emulator.front();
        command.argv = emulator;
        for (const std::string& entry : guestEnvironment) {
            // qemu splits an -E argument at commas into several settings.
            if (entry.find(',') != std::string::npos) {
                throw std::invalid_argument("guest variable with a comma: " + entry);
            }
            command.argv.insert(command.argv.end(), {"-E", entry});
        }
        command.argv.push_back(program);
    }
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.environment.insert(command.environment.end(), hostEnvironment.begin(),
                               hostEnvironment.end());
    return command;
}

namespace {

std::string joined(const std::vector<std::string>& parts, char separator) {
    std::string text;
    for (const std::string& part : parts) {
        text += (text.empty() ? "" : std::string(1, separator)) + part;
    }
    return text;
}

Environment sanitizerEnvironment(bool leakCheck) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    Environment environment{"ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                            ":verify_asan_link_order=0" + (leakCheck ? "" : ":detect_leaks=0")};
    for (const char* name : {"UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) {
            environment.push_back(std::string(name) + "=" + value);
        }
    }
    return environment;
}

} // namespace

Environment toolEnvironment(const ToolSettings& settings) {
    std::vector<std::string> modules = settings.preload;
    modules.push_back(settings.nssWrapper);
    Environment environment{
        "LD_PRELOAD=" + joined(modules, ':'), "LD_LIBRARY_PATH=" + settings.libraryPath,
        "NSS_WRAPPER_PASSWD=" + settings.passwdFile, "NSS_WRAPPER_GROUP=" + settings.groupFile};
    const Environment sanitizers = sanitizerEnvironment(settings.leakCheck);
    environment.insert(environment.end(), sanitizers.begin(), sanitizers.end());
    environment.insert(environment.end(), settings.extra.begin(), settings.extra.end());
    return environment;
}

std::vector<std::string> splitWords(const std::string& words) {
    std::vector<std::string> result;
    std::istringstream stream(words);
    for (std::string word; stream >> word;) {
        result.push_back(word);
    }
    return result;
}

} // namespace vyn::pelrin::test
