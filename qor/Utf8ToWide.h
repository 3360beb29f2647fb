// UTF-8 decoder: UTF-8 bytes to wide text (one code point per wchar_t).
//
// The accepted forms are those of RFC 2279: one to six bytes carrying values up to
// 0x7FFFFFFF, each value in its shortest form only. Surrogates and values above 0x10FFFF are
// decoded like any other value. Bytes are read as unsigned char whatever the signedness of
// char.
//
// Every malformed input throws exception::InvalidSequence ("Invalid UTF8 encoding sequence")
// recording the file "qor/Utf8ToWide" and a line telling what was wrong:
//    61  lead byte 80-C1 (continuation byte, overlong two-byte lead), or a bad two-byte form
//    75  bad three-byte form (continuation byte outside 80-BF, or overlong after E0)
//    94  bad four-byte form (overlong after F0)
//   136  bad five- or six-byte form (overlong after F8, FC)
//   150  lead byte FE or FF
//   171  a sequence cut short by the end of the range (utf8ToWideLength, the range
//        conversions)
//   322  a sequence cut short by the end of the range (decodeUtf8Next)
// The range functions never read a byte at or after `last`: a sequence whose lead announces
// more bytes than remain is reported before any of its continuation bytes is examined.
//
// Ranges are half-open [first, last). A null first, or first at or after last, is empty text.
#pragma once

#include <cstdint>

namespace vyn::qor {

// Decodes the sequence whose lead byte is at `lead` and returns its length (1-6). `cell` is
// set to 0 first and then, unless `countOnly` is set, to the value. Has no end bound: it
// reads continuation bytes one by one, each only after the previous one was valid, so it
// stops at a NUL terminator, but the caller must make sure a sequence of the announced length
// lies inside its buffer. A null `lead` is empty text: 0 is returned. Throws
// exception::InvalidSequence (61, 75, 94, 136, 150).
std::uint32_t decodeUtf8Char(wchar_t& cell, const char* lead, bool countOnly);

// The number of characters in [first, last), validating every sequence. Throws
// exception::InvalidSequence for a malformed sequence, line 171 for one cut short by `last`.
[[nodiscard]] std::uint32_t utf8ToWideLength(const char* first, const char* last);

// Decodes whole characters from `cursor` while there is room before `outLimit`; returns the
// number of wide characters written and advances `cursor` past them. Throws
// exception::InvalidArgument (line 272) when `outStart` is null or beyond `outLimit`. Returns 0
// when the input is empty or `outStart` equals `outLimit`. A malformed sequence, or one cut short
// by `last` (line 171), throws exception::InvalidSequence; the characters before it have been
// written, `cursor` is left as it was given.
std::uint32_t utf8ToWidePartial(const char*& cursor, const char* last, wchar_t* outStart,
                                const wchar_t* outLimit);

namespace detail {
// utf8ToWideLength and utf8ToWidePartial in blocks of sizeof(W) bytes, W std::uint32_t or
// std::uint64_t: the public functions take the target's native word; tests run the other form
// too.
template <class W>
[[nodiscard]] std::uint32_t utf8ToWideLengthBy(const char* first, const char* last);
template <class W>
std::uint32_t utf8ToWidePartialBy(const char*& cursor, const char* last, wchar_t* outStart,
                                  const wchar_t* outLimit);
} // namespace detail

// Decodes all of [first, last); returns the number of wide characters written. Throws
// exception::BufferOverflow (line 298) when the output was too small; the rest as
// utf8ToWidePartial.
std::uint32_t utf8ToWide(const char* first, const char* last, wchar_t* outStart,
                         const wchar_t* outLimit);

// Decodes `length` bytes at `text` into a new NUL-terminated buffer that the caller releases
// with delete[]; a null `text` gives a buffer holding only the NUL. Throws
// exception::InvalidSequence as utf8ToWideLength, exception::OutOfRange (file "qor/SafeInteger",
// lines 125 and 163) when the buffer size does not fit 32 bits, and exception::BufferOverflow (line
// 243) when the text would not fit the measured size. Nothing is kept when it throws.
[[nodiscard]] wchar_t* utf8ToWideNew(const char* text, std::uint32_t length);

// Decodes the character at `first` into `cell` and returns the position after it. An empty
// range stores 0 and returns `first`. Throws exception::InvalidSequence for a malformed sequence,
// line 322 for one cut short by `last` (`cell` is 0 then).
[[nodiscard]] const char* decodeUtf8Next(const char* first, const char* last, wchar_t& cell);

} // namespace vyn::qor
