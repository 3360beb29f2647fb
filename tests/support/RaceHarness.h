// Races against the file-system operations, made to happen on purpose instead of by luck: a
// hostile neighbour that shares a writable directory with the operation and swaps a directory
// for a symbolic link to a victim at the worst moment. The moment is given by inotify (an event
// the operation itself causes), by a FIFO that the operation opens as a file, or by a lease on
// a regular file that the operation opens, or by fanotify's permission to open a directory; the
// last three hold it still in open() until the neighbour has acted.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace vyn::qor::testing {

// The neighbour's move: `directory` is renamed to `aside` and a symbolic link to `victim` takes
// its name. Throws std::filesystem::filesystem_error when either step fails.
void swapForLink(const std::filesystem::path& directory, const std::filesystem::path& aside,
                 const std::filesystem::path& victim);

// What the watches below share: a descriptor that reports events (taken over, closed last), a
// thread of their own that waits for them, and a pipe that tells that thread to stop.
class EventWatch {
public:
    EventWatch(const EventWatch&) = delete;
    EventWatch& operator=(const EventWatch&) = delete;

protected:
    // Throws std::system_error naming `what` when `events` is negative or no pipe can be had.
    EventWatch(int events, const char* what);
    // Stops the thread, then closes the pipe and `events`.
    ~EventWatch();
    [[nodiscard]] int events() const noexcept { return events_; }
    void start(std::function<void()> body);
    // Tells the thread to stop and joins it; nothing when it is not running.
    void finish();
    // Waits until events are ready (true, also when the thread is told to stop meanwhile) or
    // the thread is told to stop with none ready (false).
    [[nodiscard]] bool waitForEvents() const;

private:
    int events_;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// Runs `action` once, on a thread of its own, as soon as inotify reports one of the events
// `mask` on `watched` (a directory: the events of its entries). The watch is in place when the
// constructor returns. Throws std::system_error when inotify cannot be set up.
class OnInotifyEvent : public EventWatch {
public:
    OnInotifyEvent(const std::filesystem::path& watched, std::uint32_t mask,
                   std::function<void()> action);
    // Waits for the action when an event has come; otherwise stops watching.
    ~OnInotifyEvent();

    // Stops watching (running the action first when an event has come) and tells whether the
    // action ran to its end.
    [[nodiscard]] bool fired();

private:
    void watch();

    std::function<void()> action_;
    std::atomic<bool> fired_{false};
};

// Holds every open of the directory `path` (as fanotify's open permission, which root may ask
// for) until `action` has run, on a thread of its own, at the first such open; every later one
// is let through at once. Unlike the gates below it needs no file of a kind the operation would
// not open: a walk that enters the directory is held there. Throws std::system_error when
// fanotify cannot be set up (no privilege, or a kernel or emulator without it).
class OpenPermissionGate : public EventWatch {
public:
    OpenPermissionGate(const std::filesystem::path& path, std::function<void()> action);
    // Stops watching; closing the descriptor lets any open still held go.
    ~OpenPermissionGate();

    // Stops watching and tells whether the action ran to its end while an open was held.
    [[nodiscard]] bool held();

private:
    void answer();

    std::function<void()> action_;
    std::atomic<bool> held_{false};
};

// What the gates below share: a thread of their own waits until the thread that built the gate
// sleeps in the kernel function that holds it in open(), runs the action, and then ends the
// hold. It gives up after 20 seconds, or when asked whether the action ran.
class OpenGate {
public:
    OpenGate(const OpenGate&) = delete;
    OpenGate& operator=(const OpenGate&) = delete;

    // Whether the action ran to its end while the opener was held; waits for the gate's thread.
    [[nodiscard]] bool held();

protected:
    explicit OpenGate(std::function<void()> action);
    ~OpenGate();
    // Starts the gate's thread: the opener is held while it sleeps in `waitingIn`, and
    // `letGo` ends the hold once the action ran.
    void start(const char* waitingIn, std::function<void()> letGo);
    // Stops waiting and joins the gate's thread; a gate calls it before it gives up what the
    // thread uses.
    void stop();

private:
    pid_t opener_;
    std::function<void()> action_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> held_{false};
    std::thread thread_;
};

// A FIFO made at `path`. The thread that constructs the gate is the one that will open the
// FIFO for reading (through the operation under test); while it is held in that open, `action`
// runs, and only then is the FIFO opened for writing, which lets the open return, and `bytes`
// are written to it. Throws std::system_error when the FIFO cannot be made.
class FifoGate : public OpenGate {
public:
    FifoGate(const std::filesystem::path& path, std::function<void()> action, std::string bytes);
    // Gives up waiting for a reader that never came, then joins.
    ~FifoGate();

private:
    void release();

    int fifo_ = -1;
    std::string bytes_;
};

// A write lease on the existing regular file `path`. The thread that constructs the gate is
// the one that will open the file (through the operation under test); while that open waits
// for the lease to be given up, `action` runs, and only then is the lease released, which lets
// the open go on. The lease's break notice is SIGURG, which is ignored unless handled. Throws
// std::system_error when the file cannot be opened or leased.
class LeaseGate : public OpenGate {
public:
    LeaseGate(const std::filesystem::path& path, std::function<void()> action);
    // Gives up waiting for an opener that never came, then joins and releases the lease.
    ~LeaseGate();

private:
    int file_ = -1;
};

} // namespace vyn::qor::testing
