#include "qor/WideToUtf8.h"

#include "qor/Exception.h"
#include "qor/SafeInteger.h"
#include "qor/detail/TextRange.h"

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <memory>

namespace vyn::qor {

namespace {

static_assert(sizeof(wchar_t) == 4, "wide text holds one 32-bit code point per element");

constexpr const char* kFile = "qor/WideToUtf8";
constexpr std::int32_t kBadOutputLine = 230;
constexpr std::int32_t kOverflowLine = 262;
constexpr std::int32_t kNewOverflowLine = 204;
constexpr char kReplacement = '?';

// The value as the encoder sees it: an unsigned 32-bit number, so that the unencodable upper
// half is the same set on hosts with a signed and with an unsigned wchar_t.
constexpr std::uint32_t codePoint(wchar_t value) noexcept {
    return static_cast<std::uint32_t>(value);
}

// 0 for a value that has no encoding.
constexpr std::uint32_t sequenceLength(std::uint32_t value) noexcept {
    if (value < 0x80u) {
        return 1;
    }
    if (value < 0x800u) {
        return 2;
    }
    if (value < 0x10000u) {
        return 3;
    }
    if (value < 0x200000u) {
        return 4;
    }
    if (value <= 0x3FFFFFFu) {
        return 5;
    }
    if (value <= 0x7FFFFFFFu) {
        return 6;
    }
    return 0;
}

// Writes a sequence of `Length` bytes (2-6), the continuation bytes from the last one back.
// The length is a template argument so that each form compiles to straight code.
template <std::uint32_t Length>
void writeForm(char* out, std::uint32_t value) noexcept {
    for (std::uint32_t i = Length - 1; i > 0; --i) {
        out[i] = static_cast<char>(0x80u | (value & 0x3Fu));
        value >>= 6;
    }
    // The lead marker has `Length` high bits set: C0, E0, F0, F8, FC.
    constexpr std::uint32_t kMarker = (0xFF00u >> Length) & 0xFFu;
    out[0] = static_cast<char>(kMarker | value);
}

// Writes the sequence of `Length` bytes if it fits in `room`; returns the bytes written, 0 if
// it does not fit.
template <std::uint32_t Length>
[[gnu::always_inline]] inline std::uint32_t putForm(char* out, std::uint32_t room,
                                                    std::uint32_t value) noexcept {
    if (room < Length) {
        return 0;
    }
    writeForm<Length>(out, value);
    return Length;
}

// Writes the encoding of a value of 0x80 or more, or '?' for an unencodable one, if it fits in
// `room`; returns the bytes written, 0 if it does not fit. Branches by value range straight to
// the form, so the hot loop makes one decision per character.
[[gnu::always_inline]] inline std::uint32_t putChar(char* out, std::uint32_t room,
                                                    std::uint32_t value) noexcept {
    if (value < 0x800u) {
        return putForm<2>(out, room, value);
    }
    if (value < 0x10000u) {
        return putForm<3>(out, room, value);
    }
    if (value < 0x200000u) {
        return putForm<4>(out, room, value);
    }
    if (value <= 0x3FFFFFFu) {
        return putForm<5>(out, room, value);
    }
    if (value <= 0x7FFFFFFFu) {
        return putForm<6>(out, room, value);
    }
    if (room < 1) {
        return 0;
    }
    *out = kReplacement;
    return 1;
}

// The most bytes a character of the common forms (up to 4 bytes) and a '?' take.
constexpr std::uint32_t kCommonMaxBytes = 4;

constexpr std::size_t kShortestRun = 64;

// Encodes the characters from `in` up to `end` at `out`, which has room for kCommonMaxBytes
// bytes per character of the range, so that the common forms are written without checking the
// room. A five- or six-byte form breaks that guarantee: it is written only if it fits before
// `outLimit`, and the run ends after it (or before it, when it does not fit) so that the caller
// measures the room again. Advances `inRef` and `outRef` past what was written; returns false
// when a long form did not fit.
template <bool CheckRoom>
bool encodeRun(const wchar_t*& inRef, const wchar_t* end, char*& outRef,
               const char* outLimit) noexcept {
    const wchar_t* in = inRef;
    char* out = outRef;
    bool fits = true;
    while (in < end &&
           (!CheckRoom || static_cast<std::size_t>(outLimit - out) >= kCommonMaxBytes)) {
        const std::uint32_t v = codePoint(*in);
        if (v < 0x80u) {
            // Text that is ASCII at all tends to come in runs: four characters per test.
            if (end - in >= 4 && (codePoint(in[1]) | codePoint(in[2]) | codePoint(in[3])) < 0x80u) {
                out[0] = static_cast<char>(v);
                out[1] = static_cast<char>(in[1]);
                out[2] = static_cast<char>(in[2]);
                out[3] = static_cast<char>(in[3]);
                out += 4;
                in += 4;
                continue;
            }
            *out++ = static_cast<char>(v);
        } else if (v < 0x800u) {
            const unsigned char form[] = {static_cast<unsigned char>(0xC0u | (v >> 6)),
                                          static_cast<unsigned char>(0x80u | (v & 0x3Fu))};
            std::memcpy(out, form, sizeof form);
            out += sizeof form;
        } else if (v < 0x10000u) {
            const unsigned char form[] = {static_cast<unsigned char>(0xE0u | (v >> 12)),
                                          static_cast<unsigned char>(0x80u | ((v >> 6) & 0x3Fu)),
                                          static_cast<unsigned char>(0x80u | (v & 0x3Fu))};
            std::memcpy(out, form, sizeof form);
            out += sizeof form;
        } else if (v < 0x200000u) {
            const unsigned char form[] = {static_cast<unsigned char>(0xF0u | (v >> 18)),
                                          static_cast<unsigned char>(0x80u | ((v >> 12) & 0x3Fu)),
                                          static_cast<unsigned char>(0x80u | ((v >> 6) & 0x3Fu)),
                                          static_cast<unsigned char>(0x80u | (v & 0x3Fu))};
            std::memcpy(out, form, sizeof form);
            out += sizeof form;
        } else {
            const std::uint32_t put = putChar(out, detail::roomBefore(out, outLimit), v);
            fits = put != 0;
            if (fits) {
                out += put;
                ++in;
            }
            break;
        }
        ++in;
    }
    inRef = in;
    outRef = out;
    return fits;
}

} // namespace

std::int32_t encodeUtf8Char(char* out, const char* outLimit, wchar_t value,
                            bool countOnly) noexcept {
    const std::uint32_t v = codePoint(value);
    const std::uint32_t length = sequenceLength(v);
    if (length == 0) {
        return kUtf8Unencodable;
    }
    if (countOnly) {
        return static_cast<std::int32_t>(length);
    }
    if (out == nullptr || out > outLimit || detail::roomBefore(out, outLimit) < length) {
        return kUtf8NoRoom;
    }
    if (length == 1) {
        *out = static_cast<char>(v);
    } else {
        static_cast<void>(putChar(out, length, v));
    }
    return static_cast<std::int32_t>(length);
}

std::uint32_t wideToUtf8Length(const wchar_t* first, const wchar_t* last,
                               std::uint32_t maxBytes) noexcept {
    if (detail::isEmptyRange(first, last)) {
        return 0;
    }
    std::uint32_t total = 0;
    for (const wchar_t* in = first; in < last; ++in) {
        const std::uint32_t length = sequenceLength(codePoint(*in));
        // An unencodable character becomes one '?'.
        const std::uint32_t bytes = length == 0 ? 1 : length;
        if (bytes > maxBytes - total) {
            break;
        }
        total += bytes;
    }
    return total;
}

std::uint32_t wideToUtf8Length(const wchar_t* text) noexcept {
    return text == nullptr ? 0 : wideToUtf8Length(text, text + std::wcslen(text));
}

std::uint32_t wideToUtf8Partial(const wchar_t*& cursor, const wchar_t* last, char* outStart,
                                const char* outLimit) {
    detail::requireOutput(outStart, outLimit, kBadOutputLine, kFile);
    const wchar_t* in = cursor;
    if (detail::isEmptyRange(in, last)) {
        return 0;
    }
    // Capped like the count returned.
    const char* const outEnd = outStart + detail::roomBefore(outStart, outLimit);
    char* out = outStart;
    while (in < last && out < outEnd) {
        const auto inputLeft = static_cast<std::size_t>(last - in);
        const std::size_t guaranteed = static_cast<std::size_t>(outEnd - out) / kCommonMaxBytes;
        if (guaranteed > 0) {
            const wchar_t* const end = in + (inputLeft < guaranteed ? inputLeft : guaranteed);
            // Runs whose room is guaranteed shrink geometrically when the output is tight; the
            // last of them are not worth it, and a check per character takes over.
            // A long form that did not fit ends the conversion where a careful one would.
            const bool fits = end == last || guaranteed >= kShortestRun
                                  ? encodeRun<false>(in, end, out, outEnd)
                                  : encodeRun<true>(in, last, out, outEnd);
            if (!fits) {
                break;
            }
            continue;
        }
        // The last few bytes of room: each character's form is checked against what is left.
        const std::uint32_t v = codePoint(*in);
        const auto room = static_cast<std::uint32_t>(outEnd - out);
        std::uint32_t put = 1;
        if (v < 0x80u) {
            *out = static_cast<char>(v);
        } else {
            put = putChar(out, room, v);
            if (put == 0) {
                break;
            }
        }
        out += put;
        ++in;
    }
    const auto written = static_cast<std::uint32_t>(out - outStart);
    cursor = in;
    return written;
}

std::uint32_t wideToUtf8(const wchar_t* first, const wchar_t* last, char* outStart,
                         const char* outLimit) {
    return detail::convertWhole(wideToUtf8Partial, first, last, outStart, outLimit, kOverflowLine,
                                kFile);
}

char* wideToUtf8New(const wchar_t* first, const wchar_t* last) {
    const std::uint32_t length = wideToUtf8Length(first, last);
    const std::uint32_t size = (SafeInteger(length) + 1u).value();
    std::unique_ptr<char[]> buffer(new char[size]);
    const std::uint32_t written =
        detail::convertWhole(wideToUtf8Partial, first, last, buffer.get(), buffer.get() + length,
                             kNewOverflowLine, kFile);
    buffer[written] = '\0';
    return buffer.release();
}

char* wideToUtf8New(const wchar_t* text) {
    return text == nullptr ? wideToUtf8New(nullptr, nullptr)
                           : wideToUtf8New(text, text + std::wcslen(text));
}

} // namespace vyn::qor
