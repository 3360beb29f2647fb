// Bytes handled a machine word at a time, and what the target offers for it at compile time.
//
// The text walks come in forms: blocks written for the compiler to turn into vector code, where
// the target has vector units; a word at a time in the native integer width (std::uintptr_t,
// 32 bits on the ARMv7 target, which has no vector unit in its baseline); and byte by byte.
// A form that a build does not take is still compiled and tested, on the host, by tests that
// ask for it by name.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vyn::qor::detail {

// Whether the baseline of the target has vector units that the compiler uses for loops shaped
// for them.
#if defined(__SSE2__) || defined(__ARM_NEON)
inline constexpr bool kTargetHasVectors = true;
#else
inline constexpr bool kTargetHasVectors = false;
#endif

// The native word, as the fixed-width type of its size (the forms are instantiated for those).
using Word = std::conditional_t<sizeof(std::uintptr_t) == 8, std::uint64_t, std::uint32_t>;
static_assert(sizeof(Word) == sizeof(std::uintptr_t), "the native word is 32 or 64 bits");

// The word with every byte 01: times a byte value, that value in every byte.
template <class W>
inline constexpr W kEachByte = static_cast<W>(~W{0}) / 0xFFu;
template <class W>
inline constexpr W kHighBits = kEachByte<W> * 0x80u;

inline constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
static_assert(kLittleEndian || __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__, "byte order is known");

// Bytes loaded as one word whose lowest byte is the first, whatever the target's byte order, so
// that shifts and the lowest set bit of a mask follow the text.
template <class W>
[[gnu::always_inline]] inline W loadLittle(const void* p) noexcept {
    W bits = 0;
    std::memcpy(&bits, p, sizeof bits);
    if constexpr (!kLittleEndian) {
        if constexpr (sizeof bits == 8) {
            bits = static_cast<W>(__builtin_bswap64(bits));
        } else {
            bits = static_cast<W>(__builtin_bswap32(bits));
        }
    }
    return bits;
}

// The index of the first byte with a bit set in `mask` (not 0), for a word from loadLittle.
template <class W>
[[gnu::always_inline]] inline std::uint32_t firstMarkedByte(W mask) noexcept {
    if constexpr (sizeof mask == 8) {
        return static_cast<std::uint32_t>(__builtin_ctzll(mask)) / 8;
    } else {
        return static_cast<std::uint32_t>(__builtin_ctz(mask)) / 8;
    }
}

} // namespace vyn::qor::detail
