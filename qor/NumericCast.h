// Checked conversion between integer types.
//
// numericCast<To>(value) returns the same value in type To, or throws exception::OutOfRange
// recording line 112 of "qor/NumericCast" when To cannot represent it. The comparison is done on
// the values, so it is correct for every mix of signedness and width.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>

namespace vyn::qor {

namespace detail {
[[noreturn]] void throwNumericCastOverflow();

template <class To, class From>
constexpr bool fitsIn(From value) noexcept {
    static_assert(std::is_integral_v<To> && std::is_integral_v<From>);
    using ToLimits = std::numeric_limits<To>;
    if constexpr (std::is_signed_v<From>) {
        if (value < 0) {
            if constexpr (std::is_signed_v<To>) {
                return static_cast<std::intmax_t>(value) >=
                       static_cast<std::intmax_t>(ToLimits::min());
            } else {
                return false;
            }
        }
    }
    return static_cast<std::uintmax_t>(value) <= static_cast<std::uintmax_t>(ToLimits::max());
}
} // namespace detail

template <class To, class From>
[[nodiscard]] To numericCast(From value) {
    if (!detail::fitsIn<To>(value)) {
        detail::throwNumericCastOverflow();
    }
    return static_cast<To>(value);
}

} // namespace vyn::qor
