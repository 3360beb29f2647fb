// Sleeping on the monotonic clock, over clock_nanosleep.
//
// A sleep that a signal interrupts goes on for the time that was left, so the whole
// requested time passes; changes of the wall clock neither shorten nor lengthen it. Nothing
// is reported: a request the clock refuses ends the sleep early, silently.
#pragma once

#include <cstdint>
#include <ctime>

namespace vyn::qor::osdep {

// Blocks the calling thread for at least `milliseconds` (0 returns at once).
void sleepMilliseconds(std::uint32_t milliseconds) noexcept;

namespace detail {

// The relative request for `milliseconds`: whole seconds and the rest in nanoseconds.
[[nodiscard]] std::timespec sleepRequest(std::uint32_t milliseconds) noexcept;

} // namespace detail

} // namespace vyn::qor::osdep
