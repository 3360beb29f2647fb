// The converters behind the string kinds' constructors, assignments and appends that take text
// of the other width.
//
// NarrowCodec<Enc> turns wide text into narrow text in the encoding Enc and back. Each
// direction has two steps, so that a string can size its block before it converts:
//   bound    the room the conversion of n source elements needs at most (in target elements);
//            it throws exception::OutOfRange (file "qor/SafeInteger") when that does not fit 32
//            bits;
//   convert  converts the n elements at p into [out, out + room) with room >= bound, writes no
//            terminator and returns the number of elements written.
// The locale's character set and US-ASCII go through iconv: their bounds are 4 bytes per wide
// character and 1 wide character per byte, and text that cannot be converted becomes '?' one
// unit at a time (an encoding iconv_open refuses throws exception::InvalidLocale, line 71 of
// "qor/osdep/IConv"). Callers never pass n = 0: empty text needs no converter, so an empty
// conversion succeeds whatever the encoding.
#pragma once

#include <cstdint>

namespace vyn::qor {

struct LocaleCharset;
struct Utf8Charset;
struct AsciiCharset;

namespace detail {

template <class Enc>
struct NarrowCodec {
    [[nodiscard]] static std::uint32_t bound(const wchar_t* p, std::uint32_t n);
    [[nodiscard]] static std::uint32_t bound(const char* p, std::uint32_t n);
    static std::uint32_t convert(const wchar_t* p, std::uint32_t n, char* out, std::uint32_t room);
    static std::uint32_t convert(const char* p, std::uint32_t n, wchar_t* out, std::uint32_t room);
};

extern template struct NarrowCodec<LocaleCharset>;
extern template struct NarrowCodec<AsciiCharset>;
// UTF-8 text converts through the library's own codec, never through iconv. Its bounds are
// exact (the encoded length; the decoded count, which throws exception::InvalidSequence for
// malformed text before anything is written), so its conversions fill their room exactly.
template <>
struct NarrowCodec<Utf8Charset> {
    [[nodiscard]] static std::uint32_t bound(const wchar_t* p, std::uint32_t n);
    [[nodiscard]] static std::uint32_t bound(const char* p, std::uint32_t n);
    static std::uint32_t convert(const wchar_t* p, std::uint32_t n, char* out, std::uint32_t room);
    static std::uint32_t convert(const char* p, std::uint32_t n, wchar_t* out, std::uint32_t room);
};

} // namespace detail
} // namespace vyn::qor
