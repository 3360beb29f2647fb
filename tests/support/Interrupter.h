// Interrupts a blocking call in a given thread: installs a handler for a signal that does
// nothing but count, without SA_RESTART (so the kernel ends the call with EINTR instead of
// restarting it), and sends that signal to the thread from a thread of its own, over and over,
// until the object goes away. The old handler is put back afterwards.
//
// The target thread must outlive the object. One Interrupter per signal at a time.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace vyn::qor::testing {

class Interrupter {
public:
    // Throws std::system_error when the handler cannot be installed.
    explicit Interrupter(pthread_t target = ::pthread_self(), int signal = SIGUSR1,
                         std::chrono::microseconds interval = std::chrono::microseconds(500));
    Interrupter(const Interrupter&) = delete;
    Interrupter& operator=(const Interrupter&) = delete;
    // Stops sending, waits for the sending thread, then restores the old handler.
    ~Interrupter();

    // How many times the handler has run so far, in any thread.
    [[nodiscard]] static std::uint32_t handled() noexcept;

private:
    void send() const;

    pthread_t target_;
    int signal_;
    std::chrono::microseconds interval_;
    struct sigaction previous_ {};
    std::atomic<bool> stopping_{false};
    std::thread sender_;
};

} // namespace vyn::qor::testing
