#include "qor/osdep/Sleep.h"

#include <cerrno>

namespace vyn::qor::osdep {

namespace detail {

timespec sleepRequest(std::uint32_t milliseconds) noexcept {
    constexpr std::uint32_t millisecondsPerSecond = 1000;
    constexpr std::uint32_t nanosecondsPerMillisecond = 1000000;
    timespec request{};
    // At most 4294967 seconds and 999000000 nanoseconds: both fit a 32-bit time_t and long.
    request.tv_sec = static_cast<time_t>(milliseconds / millisecondsPerSecond);
    request.tv_nsec =
        static_cast<long>(milliseconds % millisecondsPerSecond * nanosecondsPerMillisecond);
    return request;
}

} // namespace detail

void sleepMilliseconds(std::uint32_t milliseconds) noexcept {
    timespec remaining = detail::sleepRequest(milliseconds);
    // clock_nanosleep reports through its result, not errno.
    for (;;) {
        const timespec request = remaining;
        if (::clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &remaining) != EINTR) {
            return;
        }
    }
}

} // namespace vyn::qor::osdep
