#include "qor/Utf8ToWide.h"

#include "qor/Exception.h"
#include "qor/SafeInteger.h"
#include "qor/detail/TextRange.h"
#include "qor/detail/WordAtATime.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace vyn::qor {

namespace {

static_assert(sizeof(wchar_t) == 4, "wide text holds one 32-bit code point per element");

constexpr const char* kFile = "qor/Utf8ToWide";
constexpr std::int32_t kTwoByteLine = 61;
constexpr std::int32_t kThreeByteLine = 75;
constexpr std::int32_t kFourByteLine = 94;
constexpr std::int32_t kLongFormLine = 136;
constexpr std::int32_t kBadLeadLine = 150;
constexpr std::int32_t kTruncatedLine = 171;
constexpr std::int32_t kNewOverflowLine = 243;
constexpr std::int32_t kBadOutputLine = 272;
constexpr std::int32_t kOverflowLine = 298;
constexpr std::int32_t kNextTruncatedLine = 322;

[[noreturn]] void throwInvalidSequence(std::int32_t line) {
    exception::throwAt(exception::InvalidSequence{}, line, kFile);
}

constexpr unsigned char byteAt(const char* p) noexcept {
    return static_cast<unsigned char>(*p);
}

// The smallest value a sequence of this length may carry; anything less is overlong.
constexpr std::uint32_t smallestValue(std::uint32_t length) noexcept {
    switch (length) {
    case 2:
        return 0x80u;
    case 3:
        return 0x800u;
    case 4:
        return 0x10000u;
    case 5:
        return 0x200000u;
    default:
        return 0x4000000u;
    }
}

struct Decoded {
    std::uint32_t value;
    std::uint32_t length;
};

// Decodes a sequence of `Length` bytes (2-6) whose lead is at `p`, with `remaining` bytes
// available from `p`. A sequence longer than what remains raises `truncatedLine` before any
// byte after the lead is read; after that each continuation byte is examined only once the
// previous one was valid, so a terminator stops the reading. A malformed sequence raises
// `line`. The length is a template argument so that each form compiles to straight code.
template <std::uint32_t Length>
[[gnu::always_inline]] inline Decoded decodeForm(const char* p, std::size_t remaining,
                                                 std::int32_t truncatedLine, std::int32_t line) {
    if (remaining < Length) {
        throwInvalidSequence(truncatedLine);
    }
    std::uint32_t value = byteAt(p) & (0x7Fu >> Length);
    for (std::uint32_t i = 1; i < Length; ++i) {
        const unsigned char c = byteAt(p + i);
        if ((c & 0xC0u) != 0x80u) {
            throwInvalidSequence(line);
        }
        value = (value << 6) | (c & 0x3Fu);
    }
    if (value < smallestValue(Length)) {
        throwInvalidSequence(line);
    }
    return {value, Length};
}

// The forms that are rare in text: five and six bytes, and the lead bytes that cannot start
// a sequence, which raise their line at once, whatever remains. Kept out of line so that
// decodeSequence stays small enough to be inlined into the loops.
Decoded decodeRareForm(const char* p, std::size_t remaining, std::int32_t truncatedLine) {
    const unsigned char lead = byteAt(p);
    if (lead < 0xC2u) {
        throwInvalidSequence(kTwoByteLine);
    }
    if (lead < 0xFCu) {
        return decodeForm<5>(p, remaining, truncatedLine, kLongFormLine);
    }
    if (lead < 0xFEu) {
        return decodeForm<6>(p, remaining, truncatedLine, kLongFormLine);
    }
    throwInvalidSequence(kBadLeadLine);
}

// Decodes the sequence at `p`; see decodeForm.
[[gnu::always_inline]] inline Decoded decodeSequence(const char* p, std::size_t remaining,
                                                     std::int32_t truncatedLine) {
    const unsigned char lead = byteAt(p);
    if (lead < 0x80u) {
        return {lead, 1};
    }
    if (lead >= 0xC2u && lead < 0xE0u) {
        return decodeForm<2>(p, remaining, truncatedLine, kTwoByteLine);
    }
    if (lead >= 0xE0u && lead < 0xF0u) {
        return decodeForm<3>(p, remaining, truncatedLine, kThreeByteLine);
    }
    if (lead >= 0xF0u && lead < 0xF8u) {
        return decodeForm<4>(p, remaining, truncatedLine, kFourByteLine);
    }
    return decodeRareForm(p, remaining, truncatedLine);
}

[[gnu::always_inline]] inline Decoded decodeBounded(const char* p, const char* last,
                                                    std::int32_t truncatedLine) {
    return decodeSequence(p, static_cast<std::size_t>(last - p), truncatedLine);
}

using detail::kEachByte;
using detail::kHighBits;
using detail::loadLittle;

// The length of the run of ASCII bytes at `in`, at most `n`. Blocks of a word are tested with
// one comparison; the block where the run ends tells where from its high bits.
template <class W>
std::uint32_t asciiLength(const char* in, std::uint32_t n) noexcept {
    std::uint32_t i = 0;
    for (; n - i >= sizeof(W); i += sizeof(W)) {
        const W high = loadLittle<W>(in + i) & kHighBits<W>;
        if (high != 0) {
            return i + detail::firstMarkedByte(high);
        }
    }
    while (i < n && byteAt(in + i) < 0x80u) {
        ++i;
    }
    return i;
}

// The longest common form: a lead before `last` minus this many bytes has its whole four-byte
// form before `last`.
constexpr std::size_t kCommonMaxBytes = 4;

// Widens the sizeof(W) bytes at `in` into `out`. A local copy lets the widening proceed without
// regard to aliasing with `out`.
template <class W>
[[gnu::always_inline]] inline void widenBlock(const char* in, wchar_t* out) noexcept {
    unsigned char block[sizeof(W)];
    std::memcpy(block, in, sizeof block);
    for (std::size_t k = 0; k < sizeof block; ++k) {
        out[k] = static_cast<wchar_t>(block[k]);
    }
}

// The value of the three-byte form 1110xxxx 10xxxxxx 10xxxxxx in the low bytes of `word`, whose
// lead is known to be E0-EF. Raises line 75 for a bad form.
[[gnu::always_inline]] inline std::uint32_t threeByteValue(std::uint32_t word) {
    const std::uint32_t value =
        ((word & 0x0Fu) << 12) | ((word >> 2) & 0xFC0u) | ((word >> 16) & 0x3Fu);
    if ((word & 0xC0C000u) != 0x808000u || value < 0x800u) {
        throwInvalidSequence(kThreeByteLine);
    }
    return value;
}

// The value of the four-byte form 11110xxx 10xxxxxx 10xxxxxx 10xxxxxx in `word`, whose lead is
// known to be F0-F7. Raises line 94 for a bad form.
[[gnu::always_inline]] inline std::uint32_t fourByteValue(std::uint32_t word) {
    const std::uint32_t value = ((word & 0x07u) << 18) | ((word << 4) & 0x3F000u) |
                                ((word >> 10) & 0xFC0u) | ((word >> 24) & 0x3Fu);
    if ((word & 0xC0C0C000u) != 0x80808000u || value < 0x10000u) {
        throwInvalidSequence(kFourByteLine);
    }
    return value;
}

struct Block {
    std::uint32_t bytes;
    std::uint32_t characters;
};

// Decodes the block of sizeof(W) bytes at `in` into `out`, which has room for as many
// characters, when each is ASCII or belongs to a two-byte form C2-DF 80-BF: the mix of Latin
// text, where the two kinds alternate at random. A lead in the last byte is left for the next
// block. Returns the bytes taken and the characters written, or no bytes, with nothing written,
// when the block holds anything else (longer forms, malformed bytes), which the careful path
// then decodes or reports. W is the native word: on a 32-bit target a 64-bit block would take
// two or more instructions for each operation.
//
// The bytes are classified all at once, and every byte then stores at a place computed for all
// of them together, with no branch on its kind, so that the processor has nothing to mispredict
// where the text changes between the kinds. A lead stores a partial value at the place of its
// character; its continuation byte then stores the whole character at the same place.
template <class W>
[[gnu::always_inline]] inline Block decodeShortForms(const char* in, wchar_t* out) noexcept {
    constexpr std::uint32_t kBytes = sizeof(W);
    constexpr W k01 = detail::kEachByte<W>;
    constexpr W kHigh = detail::kHighBits<W>;
    const auto bytes = loadLittle<W>(in);
    const W high = bytes & kHigh;
    // Bit 7 of each byte: 10xxxxxx, and 110xxxxx with a payload of at least 2 (not C0, C1).
    const W continuation = high & static_cast<W>(~(bytes << 1));
    const W bigEnough = ((bytes & (0x1Eu * k01)) + 0x7Fu * k01) & kHigh;
    const W lead = high & static_cast<W>(bytes << 1) & static_cast<W>(~(bytes << 2)) & bigEnough;
    if ((lead | continuation) != high || continuation != static_cast<W>(lead << 8)) {
        return {0, 0};
    }
    // Byte k of `payload` holds the five value bits of a lead at byte k - 1; the low seven bits
    // of a continuation byte are its six value bits, those of an ASCII byte its value. Each
    // byte's value is formed in a 16-bit lane: the even bytes in one word, the odd in another.
    const W leadBytes = (lead - (lead >> 7)) | lead;
    const auto payload = static_cast<W>((bytes & (0x1Fu * k01) & leadBytes) << 8);
    constexpr W kEachLane = static_cast<W>(~W{0}) / 0xFFFFu;
    constexpr W kLow7 = 0x7Fu * kEachLane;
    constexpr W kLow5 = 0x1Fu * kEachLane;
    const W evenValues = (bytes & kLow7) | ((payload & kLow5) << 6);
    const W oddValues = ((bytes >> 8) & kLow7) | (((payload >> 8) & kLow5) << 6);
    // Byte k of `ends`: the characters that end in bytes 0 to k (every byte but a lead ends
    // one); byte k of `places`, where byte k stores, is byte k - 1 of `ends`.
    const auto ends = static_cast<W>(((~lead >> 7) & k01) * k01);
    const auto places = static_cast<W>(ends << 8);
    const auto placeOf = [places](std::uint32_t k) {
        return static_cast<std::uint32_t>((places >> (8 * k)) & 0xFFu);
    };
    const auto valueOf = [evenValues, oddValues](std::uint32_t k) {
        const W lanes = k % 2 == 0 ? evenValues : oddValues;
        return static_cast<std::uint32_t>((lanes >> (16 * (k / 2))) & 0xFFFFu);
    };
#pragma GCC unroll 8
    for (std::uint32_t k = 0; k + 1 < kBytes; ++k) {
        out[placeOf(k)] = static_cast<wchar_t>(valueOf(k));
    }
    // A lead in the last byte must not leave its store behind: it stores the character before
    // it again instead (the byte before it ends a character then).
    const auto lastIsLead = static_cast<std::uint32_t>(lead >> (8 * kBytes - 1));
    const std::uint32_t keep = 0u - lastIsLead;
    out[placeOf(kBytes - 1) - lastIsLead] =
        static_cast<wchar_t>((valueOf(kBytes - 2) & keep) | (valueOf(kBytes - 1) & ~keep));
    return {kBytes - lastIsLead, static_cast<std::uint32_t>(ends >> (8 * (kBytes - 1)))};
}

// Decodes the sequences whose leads lie before `end` into `out`, which has room for one
// character per byte of [in, end); `end` is at least kCommonMaxBytes - 1 bytes before `last`,
// so that the common forms are read as one word without bounds checks. Raises the lines of
// decodeSequence.
template <class W>
void decodeRun(const char*& inRef, const char* end, const char* last, wchar_t*& outRef) {
    const char* in = inRef;
    wchar_t* out = outRef;
    while (in < end) {
        if (end - in >= static_cast<std::ptrdiff_t>(sizeof(W))) {
            if ((loadLittle<W>(in) & detail::kHighBits<W>) == 0) {
                widenBlock<W>(in, out);
                in += sizeof(W);
                out += sizeof(W);
                continue;
            }
            const Block block = decodeShortForms<W>(in, out);
            if (block.bytes != 0) {
                in += block.bytes;
                out += block.characters;
                continue;
            }
        }
        const std::uint32_t lead = byteAt(in);
        if (lead < 0x80u) {
            *out++ = static_cast<wchar_t>(lead);
            ++in;
        } else if (lead < 0xE0u) {
            // 110xxxxx 10xxxxxx
            const auto word = loadLittle<std::uint32_t>(in);
            if (lead < 0xC2u || (word & 0xC000u) != 0x8000u) {
                throwInvalidSequence(kTwoByteLine);
            }
            *out++ = static_cast<wchar_t>(((lead & 0x1Fu) << 6) | ((word >> 8) & 0x3Fu));
            in += 2;
        } else if (lead < 0xF0u) {
            // Other scripts come in stretches of one form: each has a loop of its own.
            do {
                *out++ = static_cast<wchar_t>(threeByteValue(loadLittle<std::uint32_t>(in)));
                in += 3;
            } while (in < end && byteAt(in) - 0xE0u < 0x10u);
        } else if (lead < 0xF8u) {
            do {
                *out++ = static_cast<wchar_t>(fourByteValue(loadLittle<std::uint32_t>(in)));
                in += 4;
            } while (in < end && byteAt(in) - 0xF0u < 0x08u);
        } else {
            const Decoded decoded =
                decodeRareForm(in, static_cast<std::size_t>(last - in), kTruncatedLine);
            *out++ = static_cast<wchar_t>(decoded.value);
            in += decoded.length;
        }
    }
    inRef = in;
    outRef = out;
}

// What countCommonForms carries from one block of a word to the next: byte k of each mask
// (bit 7) stands for byte k of the next block. A sequence that began in the block and has not
// ended leaves `expected` set for the continuation bytes still to come; a lead E0 or F0 in the
// last byte leaves `atLeastA0` or `atLeast90` for the byte after it. A block of four bytes or
// more holds all a common form carries.
template <class W>
struct Carry {
    W expected;
    W atLeastA0;
    W atLeast90;
};

// Bit 7 of each byte of `bytes` that is not 0 once masked with `bits` (at most 7 bits).
template <class W>
[[gnu::always_inline]] inline W nonZero(W bytes, std::uint32_t bits) noexcept {
    const W carried = (bytes & (bits * kEachByte<W>)) + 0x7Fu * kEachByte<W>;
    return carried & kHighBits<W>;
}

// Validates the block of a word `bytes` (loaded by loadLittle) as part of text in the common forms
// (one to four bytes), given what the previous block carries: each continuation byte is one that
// a lead before it announced and each announced byte is a continuation byte, no lead is C0, C1 or
// F8 and above, and E0 and F0 are followed by no overlong form. Returns false, with `carry` as it
// was, for a block that breaks a rule, and otherwise adds the sequences that start in it to
// `characters`. Every byte is tested at once with word operations: nothing branches on the kind
// of a byte.
template <class W>
[[gnu::always_inline]] inline bool countBlock(W bytes, Carry<W>& carry,
                                              std::uint32_t& characters) noexcept {
    constexpr W kHigh = kHighBits<W>;
    constexpr std::uint32_t kBits = 8 * sizeof(W);
    // Bits 7 to 3 of each byte, all moved to bit 7.
    const W b7 = bytes & kHigh;
    const W b6 = (bytes << 1) & kHigh;
    const W b5 = (bytes << 2) & kHigh;
    const W b4 = (bytes << 3) & kHigh;
    const W b3 = (bytes << 4) & kHigh;
    const W continuation = b7 & ~b6;
    const W lead = b7 & b6;
    const W lead2 = lead & ~b5;
    const W lead34 = lead & b5 & ~(b4 & b3);
    const W lead4 = lead34 & b4;
    const W lead3 = lead34 & ~b4;
    const W lead234 = lead2 | lead34;
    const W expected =
        static_cast<W>((lead234 << 8) | (lead34 << 16) | (lead4 << 24)) | carry.expected;
    const W overlong2 = lead2 & ~nonZero(bytes, 0x1Eu);
    const W e0 = lead3 & ~nonZero(bytes, 0x0Fu);
    const W f0 = lead4 & ~nonZero(bytes, 0x07u);
    const W needA0 = static_cast<W>(e0 << 8) | carry.atLeastA0;
    const W need90 = static_cast<W>(f0 << 8) | carry.atLeast90;
    const W rare = lead & b5 & b4 & b3;
    const W bad =
        (continuation ^ expected) | overlong2 | rare | (needA0 & ~b5) | (need90 & ~(b5 | b4));
    if (bad != 0) {
        return false;
    }
    carry = {(lead234 >> (kBits - 8)) | (lead34 >> (kBits - 16)) | (lead4 >> (kBits - 24)),
             e0 >> (kBits - 8), f0 >> (kBits - 8)};
    // One character per byte that is not a continuation byte.
    characters += static_cast<std::uint32_t>(
        static_cast<W>(((~continuation & kHigh) >> 7) * kEachByte<W>) >> (kBits - 8));
    return true;
}

// Where countCommonForms stopped, and the characters it counted before that place.
struct Count {
    const char* in;
    std::uint32_t characters;
};

// Counts the characters of [in, in + n) by blocks of a word while they are valid text in the
// common forms. Stops at the start of a sequence: before the block where something else begins,
// or before the last sequence of the blocks when it runs on into what was not taken, so that the
// careful count takes over at a sequence it can check and report from its lead.
template <class W>
Count countCommonForms(const char* in, std::uint32_t n) noexcept {
    const char* const start = in;
    const char* const end = in + (n - n % sizeof(W));
    Carry<W> carry{0, 0, 0};
    std::uint32_t characters = 0;
    while (in < end) {
        const auto bytes = loadLittle<W>(in);
        if (((bytes & kHighBits<W>) | carry.expected) == 0) {
            // ASCII, which needs none of the tests.
            characters += static_cast<std::uint32_t>(sizeof(W));
        } else if (!countBlock(bytes, carry, characters)) {
            break;
        }
        in += sizeof(W);
    }
    if (carry.expected != 0) {
        // The unfinished sequence's continuation bytes, if any, lead back to its lead, which the
        // blocks counted.
        do {
            --in;
        } while (in > start && (byteAt(in) & 0xC0u) == 0x80u);
        --characters;
    }
    return {in, characters};
}

// The smaller of what remains of the input and a 32-bit count.
std::uint32_t clampedLength(const char* in, const char* last, std::uint32_t limit) noexcept {
    const auto left = static_cast<std::size_t>(last - in);
    return left < limit ? static_cast<std::uint32_t>(left) : limit;
}

} // namespace

std::uint32_t decodeUtf8Char(wchar_t& cell, const char* lead, bool countOnly) {
    cell = 0;
    if (lead == nullptr) {
        return 0;
    }
    // No end bound: every announced length counts as available.
    const Decoded decoded = decodeSequence(lead, SIZE_MAX, 0);
    if (!countOnly) {
        cell = static_cast<wchar_t>(decoded.value);
    }
    return decoded.length;
}

namespace detail {

template <class W>
std::uint32_t utf8ToWideLengthBy(const char* first, const char* last) {
    if (isEmptyRange(first, last)) {
        return 0;
    }
    SafeInteger count;
    const char* in = first;
    while (in < last) {
        const Count fast = countCommonForms<W>(in, clampedLength(in, last, UINT32_MAX));
        if (fast.in != in) {
            count = count + fast.characters;
            in = fast.in;
        }
        // What the blocks did not take is counted one sequence at a time for at least a block's
        // worth of bytes before they are tried again, so that every round moves on.
        const char* const careful = in + clampedLength(in, last, sizeof(W));
        while (in < careful) {
            const std::uint32_t ascii = asciiLength<W>(in, clampedLength(in, last, UINT32_MAX));
            if (ascii > 0) {
                count = count + ascii;
                in += ascii;
                continue;
            }
            in += decodeBounded(in, last, kTruncatedLine).length;
            count = count + 1u;
        }
    }
    return count.value();
}
template std::uint32_t utf8ToWideLengthBy<std::uint32_t>(const char*, const char*);
template std::uint32_t utf8ToWideLengthBy<std::uint64_t>(const char*, const char*);

} // namespace detail

std::uint32_t utf8ToWideLength(const char* first, const char* last) {
    return detail::utf8ToWideLengthBy<detail::Word>(first, last);
}

namespace detail {

template <class W>
std::uint32_t utf8ToWidePartialBy(const char*& cursor, const char* last, wchar_t* outStart,
                                  const wchar_t* outLimit) {
    detail::requireOutput(outStart, outLimit, kBadOutputLine, kFile);
    const char* in = cursor;
    if (detail::isEmptyRange(in, last)) {
        return 0;
    }
    // Capped like the count returned.
    wchar_t* const outEnd = outStart + detail::roomBefore(outStart, outLimit);
    wchar_t* out = outStart;
    while (in < last && out < outEnd) {
        const auto inputLeft = static_cast<std::size_t>(last - in);
        if (inputLeft >= kCommonMaxBytes) {
            // Each lead yields one character, so a run of leads no longer than the room left
            // cannot overrun the output.
            const std::size_t leads = inputLeft - (kCommonMaxBytes - 1);
            const auto room = static_cast<std::size_t>(outEnd - out);
            decodeRun<W>(in, in + (leads < room ? leads : room), last, out);
            continue;
        }
        // The last few bytes: each sequence is checked against what remains.
        const Decoded decoded = decodeBounded(in, last, kTruncatedLine);
        *out++ = static_cast<wchar_t>(decoded.value);
        in += decoded.length;
    }
    const auto written = static_cast<std::uint32_t>(out - outStart);
    cursor = in;
    return written;
}
template std::uint32_t utf8ToWidePartialBy<std::uint32_t>(const char*&, const char*, wchar_t*,
                                                          const wchar_t*);
template std::uint32_t utf8ToWidePartialBy<std::uint64_t>(const char*&, const char*, wchar_t*,
                                                          const wchar_t*);

} // namespace detail

std::uint32_t utf8ToWidePartial(const char*& cursor, const char* last, wchar_t* outStart,
                                const wchar_t* outLimit) {
    return detail::utf8ToWidePartialBy<detail::Word>(cursor, last, outStart, outLimit);
}

std::uint32_t utf8ToWide(const char* first, const char* last, wchar_t* outStart,
                         const wchar_t* outLimit) {
    return detail::convertWhole(utf8ToWidePartial, first, last, outStart, outLimit, kOverflowLine,
                                kFile);
}

wchar_t* utf8ToWideNew(const char* text, std::uint32_t length) {
    const char* last = text == nullptr ? nullptr : text + length;
    const std::uint32_t count = utf8ToWideLength(text, last);
    const SafeInteger elements = SafeInteger(count) + 1u;
    // The block's byte size must fit 32 bits like every other size in the library.
    static_cast<void>(elements * static_cast<std::uint32_t>(sizeof(wchar_t)));
    std::unique_ptr<wchar_t[]> buffer(new wchar_t[elements.value()]);
    const std::uint32_t written = detail::convertWhole(
        utf8ToWidePartial, text, last, buffer.get(), buffer.get() + count, kNewOverflowLine, kFile);
    buffer[written] = L'\0';
    return buffer.release();
}

const char* decodeUtf8Next(const char* first, const char* last, wchar_t& cell) {
    cell = 0;
    if (detail::isEmptyRange(first, last)) {
        return first;
    }
    const Decoded decoded = decodeBounded(first, last, kNextTruncatedLine);
    cell = static_cast<wchar_t>(decoded.value);
    return first + decoded.length;
}

} // namespace vyn::qor
