// Races against the file-system operations, made to happen on purpose instead of by luck: a
// hostile neighbour that shares a writable directory with the operation and swaps a directory
// for a symbolic link to a victim at the worst moment. The moment is given by inotify (an event
// the operation itself causes), by a FIFO that the operation opens as a file, or by a lease on
// a regular file that the operation opens; the last two hold it still in open() until the
// neighbour has acted.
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

// Runs `action` once, on a thread of its own, as soon as inotify reports one of the events
// `mask` on `watched` (a directory: the events of its entries). The watch is in place when the
// constructor returns. Throws std::system_error when inotify cannot be set up.
class OnInotifyEvent {
public:
    OnInotifyEvent(const std::filesystem::path& watched, std::uint32_t mask,
                   std::function<void()> action);
    OnInotifyEvent(const OnInotifyEvent&) = delete;
    OnInotifyEvent& operator=(const OnInotifyEvent&) = delete;
    // Waits for the action when an event has come; otherwise stops watching.
    ~OnInotifyEvent();

    // Stops watching (running the action first when an event has come) and tells whether the
    // action ran to its end.
    [[nodiscard]] bool fired();

private:
    void watch();
    void finish();

    int inotify_;
    int stop_[2];
    std::function<void()> action_;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

// A FIFO made at `path`. The thread that constructs the gate is the one that will open the
// FIFO for reading (through the operation under test); while it is held in that open, `action`
// runs, and only then is the FIFO opened for writing, which lets the open return, and `bytes`
// are written to it. Throws std::system_error when the FIFO cannot be made.
class FifoGate {
public:
    FifoGate(const std::filesystem::path& path, std::function<void()> action, std::string bytes);
    FifoGate(const FifoGate&) = delete;
    FifoGate& operator=(const FifoGate&) = delete;
    // Gives up waiting for a reader that never came, then joins.
    ~FifoGate();

    // Whether the action ran to its end while the reader was held; waits for the writer first.
    [[nodiscard]] bool held();

private:
    void release();

    int fifo_ = -1;
    pid_t reader_;
    std::function<void()> action_;
    std::string bytes_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> held_{false};
    std::thread thread_;
};

// A write lease on the existing regular file `path`. The thread that constructs the gate is
// the one that will open the file (through the operation under test); while that open waits
// for the lease to be given up, `action` runs, and only then is the lease released, which lets
// the open go on. The lease's break notice is SIGURG, which is ignored unless handled. Throws
// std::system_error when the file cannot be opened or leased.
class LeaseGate {
public:
    LeaseGate(const std::filesystem::path& path, std::function<void()> action);
    LeaseGate(const LeaseGate&) = delete;
    LeaseGate& operator=(const LeaseGate&) = delete;
    // Gives up waiting for an opener that never came, then joins and releases the lease.
    ~LeaseGate();

    // Whether the action ran to its end while the opener was held; waits for the release.
    [[nodiscard]] bool held();

private:
    void release();

    int file_ = -1;
    pid_t opener_;
    std::function<void()> action_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> held_{false};
    std::thread thread_;
};

} // namespace vyn::qor::testing
