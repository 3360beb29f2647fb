// A signed 32-bit cell with atomic read-modify-write operations, for reference counts and
// lock words shared between threads.
//
// Every operation is sequentially consistent: a thread that sees a count reach 0 also sees
// every write other threads made before their decrements. Arithmetic wraps around (two's
// complement) instead of overflowing. Nothing here fails or throws. The cell is not copyable:
// a copy of a shared counter would count nothing.
#pragma once

#include <atomic>
#include <cstdint>

namespace vyn::qor::osdep {

class AtomicInt32 {
public:
    // The fence publishes the initial value before the cell is handed to another thread.
    explicit AtomicInt32(std::int32_t value = 0) noexcept : value_(value) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    AtomicInt32(const AtomicInt32&) = delete;
    AtomicInt32& operator=(const AtomicInt32&) = delete;
    ~AtomicInt32() = default;

    [[nodiscard]] std::int32_t load() const noexcept { return value_.load(); }
    // An exchange whose old value is dropped, so that a store orders like the other writes.
    void store(std::int32_t value) noexcept { static_cast<void>(value_.exchange(value)); }
    // Returns the previous value.
    std::int32_t exchange(std::int32_t value) noexcept { return value_.exchange(value); }
    // Return the value stored: 2147483647 increments to -2147483648.
    std::int32_t increment() noexcept { return wrapped(value_.fetch_add(1), 1u); }
    std::int32_t decrement() noexcept { return wrapped(value_.fetch_sub(1), 0xFFFFFFFFu); }
    // The strong form: replaces the value by `desired` when it equals `expected`. Returns the
    // value found, which equals `expected` exactly when the replacement happened.
    std::int32_t compareExchange(std::int32_t expected, std::int32_t desired) noexcept {
        value_.compare_exchange_strong(expected, desired);
        return expected;
    }

    [[nodiscard]] bool operator==(std::int32_t v) const noexcept { return load() == v; }
    [[nodiscard]] bool operator!=(std::int32_t v) const noexcept { return load() != v; }
    [[nodiscard]] bool operator>(std::int32_t v) const noexcept { return load() > v; }
    [[nodiscard]] bool operator>=(std::int32_t v) const noexcept { return load() >= v; }

private:
    // The atomic operation itself wraps; recomputing its result must not overflow either.
    [[nodiscard]] static std::int32_t wrapped(std::int32_t old, std::uint32_t addend) noexcept {
        const std::uint32_t bits = static_cast<std::uint32_t>(old) + addend;
        return bits <= 0x7FFFFFFFu ? static_cast<std::int32_t>(bits)
                                   : -static_cast<std::int32_t>(~bits) - 1;
    }

    std::atomic<std::int32_t> value_;
};

} // namespace vyn::qor::osdep
