#include "tests/support/Interrupter.h"

#include <sched.h>

#include <cerrno>
#include <system_error>

namespace vyn::qor::testing {

namespace {

// Lock-free, so safe to touch from the handler.
std::atomic<std::uint32_t> handledCount{0};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

extern "C" void countSignal(int) {
    handledCount.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

Interrupter::Interrupter(pthread_t target, int signal, std::chrono::microseconds interval)
    : target_(target), signal_(signal), interval_(interval) {
    struct sigaction action {};
    action.sa_handler = countSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: interrupted calls fail with EINTR
    if (::sigaction(signal_, &action, &previous_) != 0) {
        throw std::system_error(errno, std::generic_category(), "sigaction");
    }
    sender_ = std::thread([this] { send(); });
}

Interrupter::~Interrupter() {
    stopping_.store(true);
    sender_.join();
    if (::pthread_equal(target_, ::pthread_self()) != 0) {
        // A signal still pending for this thread is delivered on the way back from a system
        // call: let that happen while the counting handler is in place, not the old one.
        ::sched_yield();
    }
    ::sigaction(signal_, &previous_, nullptr);
}

std::uint32_t Interrupter::handled() noexcept {
    return handledCount.load(std::memory_order_relaxed);
}

void Interrupter::send() const {
    while (!stopping_.load()) {
        ::pthread_kill(target_, signal_);
        std::this_thread::sleep_for(interval_);
    }
}

} // namespace vyn::qor::testing
