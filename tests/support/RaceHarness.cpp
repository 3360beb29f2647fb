#include "tests/support/RaceHarness.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <fstream>
#include <system_error>
#include <utility>

namespace vyn::qor::testing {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

[[nodiscard]] std::string firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// True while `thread` of this process sleeps in the kernel function `waitingIn`. The kernel
// names where a thread sleeps in wchan; where it does not tell ("0" or nothing), any sleep is
// taken for it, since the thread blocks nowhere else before the open it is held in.
[[nodiscard]] bool heldIn(pid_t thread, const char* waitingIn) {
    const fs::path task = fs::path("/proc/self/task") / std::to_string(thread);
    const std::string where = firstLine(task / "wchan");
    if (!where.empty() && where != "0") {
        return where == waitingIn;
    }
    const std::string stat = firstLine(task / "stat");
    const std::size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

// Waits until `thread` is held in `waitingIn`; false when `stopping` is set first or 20 seconds
// pass.
[[nodiscard]] bool waitUntilHeld(pid_t thread, const char* waitingIn,
                                 const std::atomic<bool>& stopping) {
    using namespace std::chrono;
    const auto giveUp = steady_clock::now() + seconds(20);
    while (!heldIn(thread, waitingIn)) {
        if (stopping.load() || steady_clock::now() > giveUp) {
            return false;
        }
        std::this_thread::sleep_for(microseconds(100));
    }
    return true;
}

[[nodiscard]] pid_t currentThread() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

} // namespace

void swapForLink(const fs::path& directory, const fs::path& aside, const fs::path& victim) {
    fs::rename(directory, aside);
    fs::create_directory_symlink(victim, directory);
}

EventWatch::EventWatch(int events, const char* what) : events_(events) {
    if (events_ < 0) {
        throwErrno(what);
    }
    if (::pipe2(stop_, O_CLOEXEC) != 0) {
        const int code = errno;
        ::close(events_);
        errno = code;
        throwErrno("pipe2");
    }
}

EventWatch::~EventWatch() {
    finish();
    ::close(stop_[0]);
    ::close(stop_[1]);
    ::close(events_);
}

void EventWatch::start(std::function<void()> body) {
    thread_ = std::thread(std::move(body));
}

void EventWatch::finish() {
    if (!thread_.joinable()) {
        return;
    }
    const char stop = 's';
    static_cast<void>(::write(stop_[1], &stop, 1));
    thread_.join();
}

bool EventWatch::waitForEvents() const {
    pollfd waiting[2] = {{events_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(waiting, 2, -1) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return (waiting[0].revents & POLLIN) != 0;
}

OnInotifyEvent::OnInotifyEvent(const fs::path& watched, std::uint32_t mask,
                               std::function<void()> action)
    : EventWatch(::inotify_init1(IN_CLOEXEC), "inotify_init1"), action_(std::move(action)) {
    if (::inotify_add_watch(events(), watched.c_str(), mask) < 0) {
        throwErrno("inotify watch");
    }
    start([this] { watch(); });
}

OnInotifyEvent::~OnInotifyEvent() {
    finish();
}

bool OnInotifyEvent::fired() {
    finish();
    return fired_.load();
}

void OnInotifyEvent::watch() {
    if (!waitForEvents()) {
        return;
    }
    // An action that comes too late (its directory already gone) has not fired.
    try {
        action_();
        fired_.store(true);
    } catch (const std::exception&) {
    }
}

OpenPermissionGate::OpenPermissionGate(const fs::path& path, std::function<void()> action)
    : EventWatch(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC),
                 "fanotify_init"),
      action_(std::move(action)) {
    if (::fanotify_mark(events(), FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD,
                        path.c_str()) != 0) {
        throwErrno("fanotify_mark");
    }
    start([this] { answer(); });
}

OpenPermissionGate::~OpenPermissionGate() {
    finish();
}

bool OpenPermissionGate::held() {
    finish();
    return held_.load();
}

void OpenPermissionGate::answer() {
    bool acted = false;
    while (waitForEvents()) {
        alignas(fanotify_event_metadata) char buffer[4096];
        const ssize_t got = ::read(events(), buffer, sizeof buffer);
        if (got <= 0) {
            continue;
        }
        const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
        for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            if ((event->mask & FAN_OPEN_PERM) != 0) {
                if (!acted) {
                    acted = true;
                    // An action that fails has not held anything; the open goes on all the same.
                    try {
                        action_();
                        held_.store(true);
                    } catch (const std::exception&) {
                    }
                }
                const fanotify_response response{event->fd, FAN_ALLOW};
                static_cast<void>(::write(events(), &response, sizeof response));
            }
            if (event->fd >= 0) {
                ::close(event->fd);
            }
        }
    }
}

OpenGate::OpenGate(std::function<void()> action)
    : opener_(currentThread()), action_(std::move(action)) {}

OpenGate::~OpenGate() {
    stop();
}

bool OpenGate::held() {
    stop();
    return held_.load();
}

void OpenGate::start(const char* waitingIn, std::function<void()> letGo) {
    thread_ = std::thread([this, waitingIn, letGo = std::move(letGo)] {
        if (!waitUntilHeld(opener_, waitingIn, stopping_)) {
            return;
        }
        try {
            action_();
            held_.store(true);
        } catch (const std::exception&) {
        }
        letGo();
    });
}

void OpenGate::stop() {
    stopping_.store(true);
    if (thread_.joinable()) {
        thread_.join();
    }
}

FifoGate::FifoGate(const fs::path& path, std::function<void()> action, std::string bytes)
    : OpenGate(std::move(action)), bytes_(std::move(bytes)) {
    if (::mkfifo(path.c_str(), 0600) != 0) {
        throwErrno("mkfifo");
    }
    // Held by descriptor: the action may move the FIFO's directory away or replace it.
    fifo_ = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fifo_ < 0) {
        throwErrno("open FIFO");
    }
    start("wait_for_partner", [this] { release(); });
}

FifoGate::~FifoGate() {
    stop();
    ::close(fifo_);
}

void FifoGate::release() {
    // A reader that gave up before reading leaves the write to fail with EPIPE, which is no
    // reason to end the program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // The reader is there, so the open does not block; it lets the reader's open return.
    const std::string reopened = "/proc/self/fd/" + std::to_string(fifo_);
    const int fd = ::open(reopened.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    static_cast<void>(::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK));
    static_cast<void>(::write(fd, bytes_.data(), bytes_.size()));
    ::close(fd);
}

LeaseGate::LeaseGate(const fs::path& path, std::function<void()> action)
    : OpenGate(std::move(action)), file_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (file_ < 0) {
        throwErrno("open leased file");
    }
    if (::fcntl(file_, F_SETSIG, SIGURG) != 0 || ::fcntl(file_, F_SETLEASE, F_WRLCK) != 0) {
        const int code = errno;
        ::close(file_);
        errno = code;
        throwErrno("lease");
    }
    start("__break_lease", [this] { static_cast<void>(::fcntl(file_, F_SETLEASE, F_UNLCK)); });
}

LeaseGate::~LeaseGate() {
    stop();
    ::close(file_);
}

} // namespace vyn::qor::testing
