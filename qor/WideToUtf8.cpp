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

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
static_assert(kLittleEndian || __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__, "byte order is known");

// Four bytes in one word laid out in memory in the order given, so that one store writes them.
constexpr std::uint32_t inMemoryOrder(std::uint32_t b0, std::uint32_t b1, std::uint32_t b2,
                                      std::uint32_t b3) noexcept {
    if constexpr (kLittleEndian) {
        return b0 | b1 << 8 | b2 << 16 | b3 << 24;
    } else {
        return b0 << 24 | b1 << 16 | b2 << 8 | b3;
    }
}

// The continuation byte carrying the six bits of `value` from `shift` up.
constexpr std::uint32_t continuation(std::uint32_t value, std::uint32_t shift) noexcept {
    return 0x80u | ((value >> shift) & 0x3Fu);
}

// Stores the first `Length` bytes (2-4) of a word built by inMemoryOrder.
template <std::uint32_t Length>
[[gnu::always_inline]] inline void storeFirst(char* out, std::uint32_t word) noexcept {
    if constexpr (Length == 4) {
        std::memcpy(out, &word, sizeof word);
    } else {
        const auto firstTwo = static_cast<std::uint16_t>(kLittleEndian ? word : word >> 16);
        std::memcpy(out, &firstTwo, sizeof firstTwo);
        if constexpr (Length == 3) {
            // Apart, because a three-byte copy goes through the stack on some targets.
            out[2] = static_cast<char>(kLittleEndian ? word >> 16 : word >> 8);
        }
    }
}

// The lead marker of a sequence of `Length` bytes has `Length` high bits set: C0, E0, F0, F8, FC.
template <std::uint32_t Length>
constexpr std::uint32_t kMarker = (0xFF00u >> Length) & 0xFFu;

// The sequence of `Length` bytes (2-4) for `value`, in one word as storeFirst takes it.
template <std::uint32_t Length>
constexpr std::uint32_t formWord(std::uint32_t value) noexcept {
    if constexpr (Length == 2) {
        return inMemoryOrder(kMarker<2> | value >> 6, continuation(value, 0), 0, 0);
    } else if constexpr (Length == 3) {
        return inMemoryOrder(kMarker<3> | value >> 12, continuation(value, 6),
                             continuation(value, 0), 0);
    } else {
        return inMemoryOrder(kMarker<4> | value >> 18, continuation(value, 12),
                             continuation(value, 6), continuation(value, 0));
    }
}

// Writes a sequence of `Length` bytes (2-6). The length is a template argument so that each
// form compiles to straight code; the common forms are built in a register and stored at once.
template <std::uint32_t Length>
[[gnu::always_inline]] inline void writeForm(char* out, std::uint32_t value) noexcept {
    if constexpr (Length <= 4) {
        storeFirst<Length>(out, formWord<Length>(value));
    } else {
        // The continuation bytes from the last one back.
        for (std::uint32_t i = Length - 1; i > 0; --i) {
            out[i] = static_cast<char>(continuation(value, 0));
            value >>= 6;
        }
        out[0] = static_cast<char>(kMarker<Length> | value);
    }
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

// Writes the encoding of `value`, or '?' for an unencodable one, if it fits in `room`; returns
// the bytes written, 0 if it does not fit. Branches by value range straight to the form.
[[gnu::always_inline]] inline std::uint32_t putChar(char* out, std::uint32_t room,
                                                    std::uint32_t value) noexcept {
    if (value < 0x80u) {
        if (room < 1) {
            return 0;
        }
        *out = static_cast<char>(value);
        return 1;
    }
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

// putChar for a character before `outEnd`, out of line: the runs hand it the characters they do
// not take, which are few, and their loops stay small.
[[gnu::noinline]] std::uint32_t putCharBefore(char* out, const char* outEnd,
                                              wchar_t value) noexcept {
    return putChar(out, detail::roomBefore(out, outEnd), codePoint(value));
}

// The most bytes a character of the common forms (up to 4 bytes) and a '?' take.
constexpr std::uint32_t kCommonMaxBytes = 4;

// Fewer characters than this whose room is guaranteed are not worth a run of their own: the
// rest is encoded with a check per character.
constexpr std::size_t kShortestRun = 64;

// How a run knows that the common forms fit: the caller has guaranteed kCommonMaxBytes bytes of
// room per character of the range, or the run stops once fewer than that are left.
enum class Room { Guaranteed, Checked };

// Where an encoding has got to in its input and its output.
struct Position {
    const wchar_t* in;
    char* out;
};

// Whether a run may go on to the next character: there is one before `end`, and with
// Room::Checked `out` is not past `lastRoomy`, the last place with kCommonMaxBytes bytes of room.
template <Room Mode>
[[gnu::always_inline]] inline bool goesOn(const wchar_t* in, const wchar_t* end, const char* out,
                                          const char* lastRoomy) noexcept {
    return in < end && (Mode == Room::Guaranteed || out <= lastRoomy);
}

// The runs below write the common forms without checking the room, and stop before a five- or
// six-byte form or a '?', for the caller to encode with a check. Text keeps to a script for a
// while, and each run keeps the forms of one kind of script in a small loop of its own, so that
// the branches on the form of each character stay few and well placed.

// Alphabetic text: ASCII and two-byte forms. Stops before a longer form.
template <Room Mode>
Position encodeShortForms(const wchar_t* in, const wchar_t* end, char* out,
                          const char* lastRoomy) noexcept {
    while (goesOn<Mode>(in, end, out, lastRoomy)) {
        const std::uint32_t v = codePoint(*in);
        if (v < 0x80u) {
            *out = static_cast<char>(v);
            out += 1;
        } else if (v < 0x800u) {
            writeForm<2>(out, v);
            out += 2;
        } else {
            break;
        }
        ++in;
    }
    return {in, out};
}

// The smallest value with a form of `Length` bytes (2-5).
template <std::uint32_t Length>
constexpr std::uint32_t kFirstOfLength = Length == 2   ? 0x80u
                                         : Length == 3 ? 0x800u
                                         : Length == 4 ? 0x10000u
                                                       : 0x200000u;

// Whether `value` has a form of `Length` bytes (2-4).
template <std::uint32_t Length>
[[gnu::always_inline]] inline bool hasLength(std::uint32_t value) noexcept {
    return value - kFirstOfLength<Length> < kFirstOfLength<Length + 1> - kFirstOfLength<Length>;
}

// Encodes the stretch of characters with forms of `Length` bytes that starts with `value` at
// `in`, and advances `in` and `out` past it.
template <Room Mode, std::uint32_t Length>
[[gnu::always_inline]] inline void encodeStretch(const wchar_t*& in, const wchar_t* end, char*& out,
                                                 const char* lastRoomy,
                                                 std::uint32_t value) noexcept {
    do {
        writeForm<Length>(out, value);
        out += Length;
        ++in;
    } while (goesOn<Mode>(in, end, out, lastRoomy) && hasLength<Length>(value = codePoint(*in)));
}

// Other scripts: three- and four-byte forms, which come in stretches of one of them, with ASCII
// spaces, digits and punctuation among them. Stops before a two-byte form or a longer one.
template <Room Mode>
Position encodeLongForms(const wchar_t* in, const wchar_t* end, char* out,
                         const char* lastRoomy) noexcept {
    while (goesOn<Mode>(in, end, out, lastRoomy)) {
        const std::uint32_t v = codePoint(*in);
        if (v < 0x80u) {
            *out = static_cast<char>(v);
            out += 1;
            ++in;
        } else if (hasLength<3>(v)) {
            encodeStretch<Mode, 3>(in, end, out, lastRoomy, v);
        } else if (hasLength<4>(v)) {
            encodeStretch<Mode, 4>(in, end, out, lastRoomy, v);
        } else {
            break;
        }
    }
    return {in, out};
}

// Encodes the characters from `in` up to `end` at `out` with the runs above, switching between
// them where the text changes its kind of script. Returns where it stopped: at `end`, where
// Room::Checked found too little room, or before a long form or a '?'. Aligned, like
// encodeChecked, which holds the checked runs: on the processors we measure, where a loop's
// branches fall in the 64-byte lines of code moves its speed by a third, and without it that
// would depend on what is linked ahead of the encoder.
template <Room Mode>
[[gnu::aligned(64)]] Position encodeRun(const wchar_t* in, const wchar_t* end, char* out,
                                        const char* lastRoomy) noexcept {
    Position at{in, out};
    for (;;) {
        at = encodeShortForms<Mode>(at.in, end, at.out, lastRoomy);
        if (!goesOn<Mode>(at.in, end, at.out, lastRoomy) || codePoint(*at.in) >= 0x200000u) {
            return at;
        }
        at = encodeLongForms<Mode>(at.in, end, at.out, lastRoomy);
        if (!goesOn<Mode>(at.in, end, at.out, lastRoomy) || codePoint(*at.in) >= 0x200000u) {
            return at;
        }
    }
}

// Encodes the characters from `in` up to `end` while they fit before `outEnd`, with a check per
// character: the common forms while kCommonMaxBytes bytes of room are left, then each
// character's form against what is left. Stops at the first character that does not fit, where
// a careful encoder would. Returns where it stopped.
[[gnu::aligned(64)]] Position encodeChecked(const wchar_t* in, const wchar_t* end, char* out,
                                            const char* outEnd) noexcept {
    if (static_cast<std::size_t>(outEnd - out) >= kCommonMaxBytes) {
        const char* const lastRoomy = outEnd - kCommonMaxBytes;
        for (;;) {
            const Position run = encodeRun<Room::Checked>(in, end, out, lastRoomy);
            in = run.in;
            out = run.out;
            if (in == end || out > lastRoomy) {
                break;
            }
            // A long form or a '?' ended the run.
            const std::uint32_t put = putCharBefore(out, outEnd, *in);
            if (put == 0) {
                return {in, out};
            }
            out += put;
            ++in;
        }
    }
    for (; in < end; ++in) {
        const std::uint32_t put = putChar(out, detail::roomBefore(out, outEnd), codePoint(*in));
        if (put == 0) {
            break;
        }
        out += put;
    }
    return {in, out};
}

// Encodes whole characters from `cursor` while they fit before `outLimit`, for an output that is
// valid and an input that is not empty.
[[gnu::always_inline]] inline std::uint32_t encodeRange(const wchar_t*& cursor, const wchar_t* last,
                                                        char* outStart,
                                                        const char* outLimit) noexcept {
    // Capped like the count returned.
    const char* const outEnd = outStart + detail::roomBefore(outStart, outLimit);
    Position at{cursor, outStart};
    for (;;) {
        const auto inputLeft = static_cast<std::size_t>(last - at.in);
        const std::size_t guaranteed = static_cast<std::size_t>(outEnd - at.out) / kCommonMaxBytes;
        if (guaranteed < inputLeft && guaranteed < kShortestRun) {
            // Runs whose room is guaranteed shrink geometrically when the output is tight; the
            // last of them are not worth it, and a check per character takes over.
            at = encodeChecked(at.in, last, at.out, outEnd);
            break;
        }
        const wchar_t* const end = at.in + (inputLeft < guaranteed ? inputLeft : guaranteed);
        at = encodeRun<Room::Guaranteed>(at.in, end, at.out, nullptr);
        if (at.in == last) {
            break;
        }
        if (at.in < end) {
            // A long form or a '?' ended the run; one that does not fit ends the conversion
            // where a careful encoder would.
            const std::uint32_t put = putCharBefore(at.out, outEnd, *at.in);
            if (put == 0) {
                break;
            }
            at.out += put;
            ++at.in;
        }
    }
    cursor = at.in;
    return static_cast<std::uint32_t>(at.out - outStart);
}

// wideToUtf8Partial, inlined where a whole range is converted.
[[gnu::always_inline]] inline std::uint32_t
encodePartial(const wchar_t*& cursor, const wchar_t* last, char* outStart, const char* outLimit) {
    detail::requireOutput(outStart, outLimit, kBadOutputLine, kFile);
    return detail::isEmptyRange(cursor, last) ? 0 : encodeRange(cursor, last, outStart, outLimit);
}

// Characters measured together by wideToUtf8Length, and the most bytes one of them takes.
constexpr std::uint32_t kLengthBlock = 64;
constexpr std::uint32_t kLongestForm = 6;

// The encoded length of the kLengthBlock characters at `in`. Each length is one plus the
// number of form boundaries the value reaches, with no branch, so that text mixing the forms at
// random costs what ASCII costs and the compiler may measure several characters at once. The
// value is compared as a signed 32-bit number: an unencodable one (0x80000000 and above) is
// negative, reaches no boundary and counts one byte, its '?'.
std::uint32_t blockLength(const wchar_t* in) noexcept {
    // ASCII, the common case, needs only one test of all its values together.
    std::uint32_t any = 0;
    for (std::uint32_t k = 0; k < kLengthBlock; ++k) {
        any |= codePoint(in[k]);
    }
    if (any < 0x80u) {
        return kLengthBlock;
    }
    std::uint32_t total = 0;
    for (std::uint32_t k = 0; k < kLengthBlock; ++k) {
        // Two's complement, as C++20 guarantees and every supported compiler does.
        const auto v = static_cast<std::int32_t>(codePoint(in[k]));
        total += 1 + static_cast<std::uint32_t>(v >= 0x80) +
                 static_cast<std::uint32_t>(v >= 0x800) + static_cast<std::uint32_t>(v >= 0x10000) +
                 static_cast<std::uint32_t>(v >= 0x200000) +
                 static_cast<std::uint32_t>(v >= 0x4000000);
    }
    return total;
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
    static_cast<void>(putChar(out, length, v));
    return static_cast<std::int32_t>(length);
}

std::uint32_t wideToUtf8Length(const wchar_t* first, const wchar_t* last,
                               std::uint32_t maxBytes) noexcept {
    if (detail::isEmptyRange(first, last)) {
        return 0;
    }
    std::uint32_t total = 0;
    const wchar_t* in = first;
    // Whole blocks while even a block of the longest forms stays within the maximum; the
    // character that reaches it is found one at a time below.
    while (static_cast<std::size_t>(last - in) >= kLengthBlock &&
           maxBytes - total >= kLengthBlock * kLongestForm) {
        total += blockLength(in);
        in += kLengthBlock;
    }
    for (; in < last; ++in) {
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
    return encodePartial(cursor, last, outStart, outLimit);
}

std::uint32_t wideToUtf8(const wchar_t* first, const wchar_t* last, char* outStart,
                         const char* outLimit) {
    return detail::convertWhole(encodePartial, first, last, outStart, outLimit, kOverflowLine,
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
