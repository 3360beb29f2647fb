// Wraps clock_nanosleep on CLOCK_MONOTONIC with a relative request, repeated with the time
// left for as long as a signal interrupts it. Any other failure ends the sleep unreported.
#include "qor/osdep/Sleep.h"

#include <time.h>

#include <cerrno>

namespace vyn::qor::osdep {

namespace detail {

std::timespec sleepRequest(std::uint32_t milliseconds) noexcept {
    constexpr std::uint32_t millisecondsPerSecond = 1000;
    constexpr std::uint32_t nanosecondsPerMillisecond = 1000000;
    std::timespec request{};
    // At most 4294967 seconds and 999000000 nanoseconds: both fit a 32-bit time_t and long.
    request.tv_sec = static_cast<std::time_t>(milliseconds / millisecondsPerSecond);
    request.tv_nsec =
        static_cast<long>(milliseconds % millisecondsPerSecond * nanosecondsPerMillisecond);
    return request;
}

} // namespace detail

void sleepMilliseconds(std::uint32_t milliseconds) noexcept {
    std::timespec remaining = detail::sleepRequest(milliseconds);
    // clock_nanosleep reports through its result, not errno.
    for (;;) {
        const std::timespec request = remaining;
        if (::clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &remaining) != EINTR) {
            return;
        }
    }
}

} // namespace vyn::qor::osdep
