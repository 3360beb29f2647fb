// UTF-8 encoder: wide text (one code point per wchar_t) to UTF-8 bytes.
//
// The encoding is the one of RFC 2279: one to six bytes carrying values up to 0x7FFFFFFF.
// Surrogates (D800-DFFF) and values above 0x10FFFF are encoded like any other value. A wide
// value of 0x80000000 or more (compared as unsigned 32-bit, whatever the signedness of
// wchar_t) has no encoding; the range conversions write it as the single byte '?' (63) and
// never fail on it.
//
// Ranges are half-open [first, last). A null first, or first at or after last, is empty text.
// Failures throw exceptions recording the file "qor/WideToUtf8".
#pragma once

#include <cstdint>

namespace vyn::qor {

// encodeUtf8Char's results other than a sequence length.
inline constexpr std::int32_t kUtf8Unencodable = -1;
inline constexpr std::int32_t kUtf8NoRoom = -2;

// Encodes one code point at `out`. Returns the sequence length (1-6), kUtf8Unencodable for
// a value of 0x80000000 or more, or kUtf8NoRoom (nothing written) when the sequence does not
// fit before `outLimit`. With `countOnly` set, nothing is written and `out`/`outLimit` are
// not consulted: only the length or kUtf8Unencodable is returned.
[[nodiscard]] std::int32_t encodeUtf8Char(char* out, const char* outLimit, wchar_t value,
                                          bool countOnly) noexcept;

// The number of bytes of the longest run of whole characters from `first` whose encoding fits
// in `maxBytes`; an unencodable character counts one byte (its '?').
[[nodiscard]] std::uint32_t wideToUtf8Length(const wchar_t* first, const wchar_t* last,
                                             std::uint32_t maxBytes = 4294967295u) noexcept;
// The same for NUL-terminated text, without a maximum; a null `text` gives 0.
[[nodiscard]] std::uint32_t wideToUtf8Length(const wchar_t* text) noexcept;

// Encodes whole characters from `cursor` while they fit before `outLimit`; returns the number
// of bytes written and leaves `cursor` on the first character not written. Throws
// exception::InvalidArgument (line 230) when `outStart` is null or beyond `outLimit`. Returns 0
// when the input is empty or `outStart` equals `outLimit`.
std::uint32_t wideToUtf8Partial(const wchar_t*& cursor, const wchar_t* last, char* outStart,
                                const char* outLimit);

// Encodes all of [first, last); returns the number of bytes written. Throws
// exception::BufferOverflow (line 262) when the output was too small; what was written stays.
// Output arguments are checked as by wideToUtf8Partial.
std::uint32_t wideToUtf8(const wchar_t* first, const wchar_t* last, char* outStart,
                         const char* outLimit);

// Encodes into a new NUL-terminated buffer that the caller releases with delete[]; a null or
// empty input gives a buffer holding only the NUL. Throws exception::OutOfRange (line 125, file
// "qor/SafeInteger") when the encoding and its NUL would exceed 4294967295 bytes, and
// exception::BufferOverflow (line 204) when the text would not fit the measured size.
[[nodiscard]] char* wideToUtf8New(const wchar_t* first, const wchar_t* last);
[[nodiscard]] char* wideToUtf8New(const wchar_t* text);

} // namespace vyn::qor
