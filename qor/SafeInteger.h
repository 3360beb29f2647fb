// Checked unsigned 32-bit size arithmetic.
//
// Every size computation of the library (element counts, block sizes, byte counts) goes
// through SafeInteger, so a result that does not fit 32 bits throws exception::OutOfRange instead
// of wrapping. The recorded source line tells which check failed:
//   125  addition          (a + b > 0xFFFFFFFF)
//   163  multiplication    (a > 0xFFFFFFFF / k)
//   194  doubling          (a >= 0x80000000)
// all with the source file "qor/SafeInteger". The passing path is one comparison and the
// arithmetic; the exception is built out of line, only when a check fails.
#pragma once

#include <cstdint>

namespace vyn::qor {

namespace detail {
[[noreturn]] void throwSafeIntegerOverflow(std::int32_t line);
inline constexpr std::int32_t kAdditionOverflowLine = 125;
inline constexpr std::int32_t kMultiplicationOverflowLine = 163;
inline constexpr std::int32_t kDoublingOverflowLine = 194;
} // namespace detail

class SafeInteger {
public:
    constexpr SafeInteger() noexcept = default;
    // No check: any 32-bit value is a valid starting point.
    constexpr explicit SafeInteger(std::uint32_t value) noexcept : value_(value) {}

    [[nodiscard]] constexpr std::uint32_t value() const noexcept { return value_; }

    // Throws exception::OutOfRange (line 125) when the sum exceeds 0xFFFFFFFF.
    [[nodiscard]] SafeInteger operator+(std::uint32_t other) const {
        if (other > ~value_) {
            detail::throwSafeIntegerOverflow(detail::kAdditionOverflowLine);
        }
        return SafeInteger(value_ + other);
    }
    [[nodiscard]] SafeInteger operator+(SafeInteger other) const { return *this + other.value_; }

    // Multiplication by a factor, in practice an element size. Throws exception::OutOfRange (line
    // 163) when the product exceeds 0xFFFFFFFF; the test is on the quotient, before multiplying.
    [[nodiscard]] SafeInteger operator*(std::uint32_t factor) const {
        if (factor != 0 && value_ > UINT32_MAX / factor) {
            detail::throwSafeIntegerOverflow(detail::kMultiplicationOverflowLine);
        }
        return SafeInteger(value_ * factor);
    }

    // Throws exception::OutOfRange (line 194) when the value is 0x80000000 or more.
    [[nodiscard]] SafeInteger doubled() const {
        if ((value_ & 0x80000000u) != 0) {
            detail::throwSafeIntegerOverflow(detail::kDoublingOverflowLine);
        }
        return SafeInteger(value_ << 1);
    }

    friend constexpr bool operator==(SafeInteger a, SafeInteger b) noexcept {
        return a.value_ == b.value_;
    }
    friend constexpr bool operator!=(SafeInteger a, SafeInteger b) noexcept { return !(a == b); }

private:
    std::uint32_t value_ = 0;
};

} // namespace vyn::qor
