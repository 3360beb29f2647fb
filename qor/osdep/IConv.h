// Conversion between wide text (one 32-bit code point per wchar_t) and narrow text in a named
// encoding, over the C library's iconv facility.
//
// Encoding names are those iconv_open knows; the library uses "" (the character set of the
// current LC_CTYPE locale, read when the conversion starts) and "US-ASCII"; the wide side is
// always "wchar_t". Each conversion opens its own descriptor and closes it before returning,
// so conversions share no state. A name iconv_open refuses throws exception::InvalidLocale
// recording line 71 of "qor/osdep/IConv"; an empty input never opens a descriptor, so it succeeds
// whatever the name. Input the encoding cannot express, or malformed input, is not an error:
// every unit that cannot be converted becomes one '?' (63) and conversion goes on. Range and
// output sizes must fit 32 bits (exception::OutOfRange from NumericCast, line 112, before any
// work).
//
// Names handed to system calls must not go through the '?' path (a substituted or truncated
// name opens a different file); wideToNarrowExact is the strict form for them.
#pragma once

#include <cstdint>
#include <memory>

namespace vyn::qor::osdep {

// The wide room narrowToWide may need: one wide character per input byte, whatever the
// encoding (which is not consulted).
[[nodiscard]] std::uint32_t narrowToWideBound(const char* first, const char* last,
                                              const char* encoding);

// Converts [first, last) from `encoding` into [outFirst, outLast), stopping when either is
// exhausted. Sets outLast to the end of what was written and returns the number of wide
// characters written. Writes no terminator. An invalid or incomplete byte sequence, or a byte
// with no wide counterpart, becomes one wide 63 per byte.
std::uint32_t narrowToWide(const char* first, const char* last, const char* encoding,
                           wchar_t* outFirst, wchar_t*& outLast);

// The narrow room wideToNarrow is given by the string code: 4 bytes per wide character.
// Throws exception::OutOfRange (SafeInteger, line 163) when that does not fit 32 bits.
[[nodiscard]] std::uint32_t wideToNarrowBound(const wchar_t* first, const wchar_t* last,
                                              const char* encoding);

// Converts [first, last) into `encoding` in [outFirst, outLast), stopping when either is
// exhausted. Sets outLast to the end of what was written and returns the number of bytes
// written. Writes no terminator. Every wide character that cannot be represented (including
// values above 0x7FFFFFFF) becomes the byte 63; so does one that no longer fits the room left.
std::uint32_t wideToNarrow(const wchar_t* first, const wchar_t* last, const char* encoding,
                           char* outFirst, char*& outLast);

// Allocating forms. The result is a NUL-terminated buffer from new[], owned by the caller, who
// releases it with delete[]. It is sized by the bound above plus one element (exception::OutOfRange
// from SafeInteger, lines 125 and 163, when that overflows) and is not shrunk. An empty input gives
// a one-element buffer holding NUL without opening a descriptor.
[[nodiscard]] wchar_t* narrowToWideNew(const char* first, const char* last, const char* encoding);
// Takes the bytes of `text` before its first NUL, at most maxLength of them; a null text or a
// maxLength of 0 gives empty text. Bytes after the first NUL are never read.
[[nodiscard]] wchar_t* narrowToWideNew(const char* text, std::uint32_t maxLength,
                                       const char* encoding);
[[nodiscard]] char* wideToNarrowNew(const wchar_t* first, const wchar_t* last,
                                    const char* encoding);
// `text` is NUL-terminated; a null text is empty text.
[[nodiscard]] char* wideToNarrowNew(const wchar_t* text, const char* encoding);

// Strict conversion of [first, last) into `encoding`, for names that are handed to system
// calls. On success returns true, `out` holds the converted bytes followed by a NUL and
// `outLength` their count (without the NUL). Returns false, leaving `out` and `outLength`
// untouched, when the input holds a wide 0 or a value that is no code point (above 0x10FFFF),
// when any character cannot be represented exactly in `encoding`, or when the result would
// hold a 0 byte; there is no '?' substitution and no truncation (the output grows as needed,
// and a stateful encoding is returned to its initial state). The input values are checked
// before a descriptor is opened; an empty input succeeds with empty text without opening one.
// Throws exception::InvalidLocale (line 71) when iconv_open refuses the encoding,
// exception::OutOfRange on size overflow, std::bad_alloc when memory runs out.
[[nodiscard]] bool wideToNarrowExact(const wchar_t* first, const wchar_t* last,
                                     const char* encoding, std::unique_ptr<char[]>& out,
                                     std::uint32_t& outLength);

} // namespace vyn::qor::osdep
