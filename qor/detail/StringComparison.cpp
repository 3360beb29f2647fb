#include "qor/detail/StringComparison.h"

#include "qor/Exception.h"
#include "qor/Utf8ToWide.h"
#include "qor/detail/WordAtATime.h"
#include "qor/osdep/CharacterAttributes.h"

#include <cstring>
#include <cwchar>
#include <cwctype>
#include <limits>
#include <locale>
#include <optional>

namespace vyn::qor::detail {

namespace {

int byteValue(char c) noexcept {
    return static_cast<unsigned char>(c);
}
wchar_t upperWide(wchar_t c) noexcept {
    return static_cast<wchar_t>(std::towupper(static_cast<std::wint_t>(c)));
}
// wcsncmp of one pair, as the wide order is defined; called only for pairs that differ.
std::int32_t orderWide(wchar_t a, wchar_t b) noexcept {
    return std::wcsncmp(&a, &b, 1);
}

// Index of the first differing pair among n, or n. Equal stretches are skipped a block at a
// time with memcmp/wmemcmp; only the block that differs is walked element by element.
template <class E>
std::uint32_t firstDifference(const E* a, const E* b, std::uint32_t n) noexcept {
    constexpr std::uint32_t kBlock = 64 / sizeof(E);
    std::uint32_t i = 0;
    while (n - i >= kBlock && std::char_traits<E>::compare(a + i, b + i, kBlock) == 0) {
        i += kBlock;
    }
    while (i < n && a[i] == b[i]) {
        ++i;
    }
    return i;
}

// The first differing pair of the common length decides by `order` (never called on equal
// pairs, and a 0 from it means the pair is equal after all); then the lengths do.
template <class E, class Order>
std::int32_t walkRanges(const E* a, std::uint32_t na, const E* b, std::uint32_t nb,
                        Order order) noexcept {
    const std::uint32_t common = na < nb ? na : nb;
    for (std::uint32_t i = firstDifference(a, b, common); i < common;
         i += 1 + firstDifference(a + i + 1, b + i + 1, common - i - 1)) {
        if (const std::int32_t result = order(a[i], b[i]); result != 0) {
            return result;
        }
    }
    return lengthDifference(na, nb);
}

std::int32_t byteOrder(char a, char b) noexcept {
    return byteValue(a) - byteValue(b);
}
std::int32_t wideOrderNoCase(wchar_t a, wchar_t b) noexcept {
    const wchar_t ua = upperWide(a);
    const wchar_t ub = upperWide(b);
    return ua == ub ? 0 : orderWide(ua, ub);
}

// Tests on one pair of units (bytes, or wide elements as unsigned values), non-zero when the
// pair stops a skip. They are written without branches so that the compiler can apply them to a
// whole block in vector registers.
//
// Under the "C" locale's mapping of ASCII ('a'-'z' to 'A'-'Z', nothing else) two units map alike
// when they are equal, or differ in the case bit 0x20 alone and are letters: fewer operations
// than mapping both. Adding an offset that takes 'a' to the lowest signed value turns the
// letter test into one signed comparison, which the baseline vector instructions have (they
// lack an unsigned one).
template <class U>
struct MapsApart {
    U operator()(U x, U y) const noexcept {
        using Signed = std::make_signed_t<U>;
        constexpr U kToLowest = static_cast<U>(static_cast<U>(1) << (8 * sizeof(U) - 1)) - U{'a'};
        const auto shifted = static_cast<Signed>(static_cast<U>((x | 0x20u) + kToLowest));
        constexpr Signed kLastLetter = std::numeric_limits<Signed>::min() + 25;
        const auto letter = static_cast<U>(0u - static_cast<U>(shifted <= kLastLetter));
        return static_cast<U>((x ^ y) & ~(letter & 0x20u));
    }
};
template <class U>
struct Differ {
    U operator()(U x, U y) const noexcept { return static_cast<U>(x ^ y); }
};
// For UTF-8: the pair is not two equal ASCII characters, or not two ASCII characters that
// map alike.
struct NotSameAscii {
    unsigned char operator()(unsigned char x, unsigned char y) const noexcept {
        return static_cast<unsigned char>((x ^ y) | (x & 0x80));
    }
};
struct NotAsciiMappingAlike {
    unsigned char operator()(unsigned char x, unsigned char y) const noexcept {
        return static_cast<unsigned char>(MapsApart<unsigned char>{}(x, y) | ((x | y) & 0x80));
    }
};

template <class E>
using UnitOf = std::make_unsigned_t<E>;

template <class E, class Stops>
UnitOf<E> unitStops(const E* a, const E* b, std::uint32_t k, Stops stops) noexcept {
    return stops(static_cast<UnitOf<E>>(a[k]), static_cast<UnitOf<E>>(b[k]));
}

// The number of leading pairs among n that `stops` lets pass. Whole blocks of kWholeBytes are
// tested without an early exit, then halving blocks narrow the stopping pair (or the tail) down
// to fewer than 8 bytes' worth. Gathering a block's result costs about as much as testing 64
// bytes, hence large blocks where a stop ends the walk or comes rarely (a difference early in a
// long text costs at most one block of tests more); the unrolled loop keeps the loop's own
// counting out of the vector work.
constexpr std::uint32_t kLongSkip = 512;
// For UTF-8, whose skips stop at every character outside ASCII and start again after it, and
// for wide text, whose skips stop (under most locales) at every pair that differs in case: a
// text with such a character every few words pays a block's tests each time.
constexpr std::uint32_t kShortSkip = 128;

template <std::uint32_t kBlock, class E, class Stops>
bool blockStops(const E* a, const E* b, Stops stops) noexcept {
    UnitOf<E> any = 0;
#pragma GCC unroll 8
    for (std::uint32_t k = 0; k < kBlock; ++k) {
        any |= unitStops(a, b, k, stops);
    }
    return any != 0;
}
template <std::uint32_t kBlock, class E, class Stops>
std::uint32_t passIfClear(const E* a, const E* b, std::uint32_t left, Stops stops) noexcept {
    return left >= kBlock && !blockStops<kBlock>(a, b, stops) ? kBlock : 0;
}
// Halving blocks from kBlock elements down to 8 bytes' worth, each passed when clear.
template <std::uint32_t kBlock, class E, class Stops>
std::uint32_t passHalving(const E* a, const E* b, std::uint32_t left, Stops stops) noexcept {
    const std::uint32_t passed = passIfClear<kBlock>(a, b, left, stops);
    if constexpr (kBlock * sizeof(E) > 8) {
        return passed + passHalving<kBlock / 2>(a + passed, b + passed, left - passed, stops);
    } else {
        return passed;
    }
}
template <std::uint32_t kWholeBytes, class E, class Stops>
std::uint32_t leadingPass(const E* a, const E* b, std::uint32_t n, Stops stops) noexcept {
    constexpr std::uint32_t kWhole = kWholeBytes / sizeof(E);
    std::uint32_t i = 0;
    while (n - i >= kWhole && !blockStops<kWhole>(a + i, b + i, stops)) {
        i += kWhole;
    }
    i += passHalving<kWhole / 2>(a + i, b + i, n - i, stops);
    while (i < n && unitStops(a, b, i, stops) == 0) {
        ++i;
    }
    return i;
}

// The same tests on a native word of byte pairs: each byte of the result is non-zero where its
// pair stops. Word arithmetic that carries no bit from one byte into the next keeps the bytes
// apart: the letter test adds to the low seven bits only, and the case bit moves up within its
// byte.
struct MapsApartWords {
    Word operator()(Word x, Word y) const noexcept {
        constexpr Word k01 = kEachByte<Word>;
        constexpr Word kCaseBits = 0x20u * k01;
        const Word differ = x ^ y;
        const Word lower = x | kCaseBits;
        const Word low7 = lower & (0x7Fu * k01);
        const Word atLeastA = low7 + (0x80u - 'a') * k01;
        const Word pastZ = low7 + (0x80u - 'z' - 1) * k01;
        const Word letter = atLeastA & ~pastZ & ~lower & kHighBits<Word>;
        return (differ & ~kCaseBits) | (((differ & kCaseBits) << 2) & ~letter);
    }
};
struct NotSameAsciiWords {
    Word operator()(Word x, Word y) const noexcept { return (x ^ y) | (x & kHighBits<Word>); }
};
struct NotAsciiMappingAlikeWords {
    Word operator()(Word x, Word y) const noexcept {
        return MapsApartWords{}(x, y) | ((x | y) & kHighBits<Word>);
    }
};

// The number of leading pairs among n that `words` (and, for the last few, `stops`) lets pass,
// two words at a time with an exit after the first pair of words that stops: on a target without
// vector units a block test costs as much per byte as this, and more after an early stop.
template <class Stops, class StopsWords>
std::uint32_t wordPass(const char* a, const char* b, std::uint32_t n, Stops stops,
                       StopsWords words) noexcept {
    constexpr std::uint32_t kWord = sizeof(Word);
    const auto stopsAt = [a, b, words](std::uint32_t i) {
        return words(loadLittle<Word>(a + i), loadLittle<Word>(b + i));
    };
    std::uint32_t i = 0;
    for (const std::uint32_t pairs = n - n % (2 * kWord); i < pairs; i += 2 * kWord) {
        const Word first = stopsAt(i);
        const Word second = stopsAt(i + kWord);
        if ((first | second) != 0) {
            return i + (first != 0 ? firstMarkedByte(first) : kWord + firstMarkedByte(second));
        }
    }
    if (n - i >= kWord) {
        if (const Word stop = stopsAt(i); stop != 0) {
            return i + firstMarkedByte(stop);
        }
        i += kWord;
    }
    while (i < n && unitStops(a, b, i, stops) == 0) {
        ++i;
    }
    return i;
}

// The form this build takes for the narrow skips.
constexpr SkipForm kNarrowSkip = kTargetHasVectors ? SkipForm::blocks : SkipForm::words;

// Case-insensitive byte comparison under the current C locale's upper-case mapping, taken once
// per comparison rather than through a call to toupper per byte.
class ByteCase {
public:
    ByteCase() noexcept : map_(osdep::currentByteUpperCase()) {}

    [[nodiscard]] std::int32_t order(char a, char b) const noexcept {
        return map_.upper[byteValue(a)] - map_.upper[byteValue(b)];
    }

    // Index of the first pair among n whose mappings differ, or n.
    [[nodiscard]] std::uint32_t firstDifference(const char* a, const char* b,
                                                std::uint32_t n) const noexcept {
        if (map_.asciiOnly) {
            return asciiCaseAlikeLength<kNarrowSkip>(a, b, n);
        }
        // Equal bytes need no lookup: only the pairs that differ are mapped.
        for (std::uint32_t i = 0; i < n; ++i) {
            if (a[i] != b[i] && order(a[i], b[i]) != 0) {
                return i;
            }
        }
        return n;
    }

private:
    osdep::ByteUpperCase map_;
};

// Case-insensitive wide comparison under the current C locale's towupper. Only pairs that a
// quick test stops are mapped: under the "C" locale, whose ASCII mapping is plain, the test lets
// equal pairs and ASCII letters of either case pass; under any other, only equal pairs.
class WideCase {
public:
    WideCase() noexcept : plainAscii_(osdep::currentWideUpperCaseIsPlainAscii()) {}

    // Index of the first pair among n whose mappings differ, or n.
    [[nodiscard]] std::uint32_t firstDifference(const wchar_t* a, const wchar_t* b,
                                                std::uint32_t n) const noexcept {
        return plainAscii_ ? firstDifference(a, b, n, MapsApart<UnitOf<wchar_t>>{})
                           : firstDifference(a, b, n, Differ<UnitOf<wchar_t>>{});
    }

private:
    // Pairs that stop close together are taken one at a time until kCalm pairs in a row pass,
    // so that text where many pairs differ (in case, under most locales) pays one test and one
    // mapping per pair rather than a whole block test.
    static constexpr std::uint32_t kCalm = 16;

    template <class Stops>
    static std::uint32_t firstDifference(const wchar_t* a, const wchar_t* b, std::uint32_t n,
                                         Stops stops) noexcept {
        std::uint32_t i = 0;
        while (i < n) {
            i += leadingPass<kShortSkip>(a + i, b + i, n - i, stops);
            for (std::uint32_t calm = 0; i < n && calm < kCalm; ++i) {
                if (unitStops(a, b, i, stops) == 0) {
                    ++calm;
                } else if (wideOrderNoCase(a[i], b[i]) != 0) {
                    return i;
                } else {
                    calm = 0;
                }
            }
        }
        return n;
    }

    bool plainAscii_;
};

// One side of a UTF-8 walk: what is left of its byte range.
struct Utf8Cursor {
    const char* at;
    const char* last;

    [[nodiscard]] bool hasMore() const noexcept { return at != last; }
    [[nodiscard]] std::uint32_t left() const noexcept {
        return static_cast<std::uint32_t>(last - at);
    }
    // Decodes the next character and steps over it; false, leaving the cursor where it was,
    // when the bytes there are not a whole valid sequence.
    bool next(wchar_t& cell) noexcept {
        if (byteValue(*at) < 0x80) {
            cell = static_cast<wchar_t>(*at);
            ++at;
            return true;
        }
        try {
            at = decodeUtf8Next(at, last, cell);
            return true;
        } catch (const exception::InvalidSequence&) {
            return false;
        }
    }
};

// The code point order, ignoring case or not. `skip` counts the leading pairs of ASCII bytes
// whose characters need no closer look; `upper` maps a code point.
template <class Skip, class Upper>
std::int32_t walkUtf8(const char* a, std::uint32_t na, const char* b, std::uint32_t nb, Skip skip,
                      Upper upper) noexcept {
    Utf8Cursor left{a, a + na};
    Utf8Cursor right{b, b + nb};
    while (left.hasMore() && right.hasMore()) {
        const std::uint32_t passed =
            skip(left.at, right.at, left.left() < right.left() ? left.left() : right.left());
        left.at += passed;
        right.at += passed;
        if (!left.hasMore() || !right.hasMore()) {
            break;
        }
        const Utf8Cursor leftBefore = left;
        const Utf8Cursor rightBefore = right;
        wchar_t ca = 0;
        wchar_t cb = 0;
        if (!left.next(ca) || !right.next(cb)) {
            return walkRanges(
                leftBefore.at, leftBefore.left(), rightBefore.at, rightBefore.left(),
                [&upper](char x, char y) {
                    return static_cast<std::int32_t>(upper(static_cast<wchar_t>(byteValue(x)))) -
                           static_cast<std::int32_t>(upper(static_cast<wchar_t>(byteValue(y))));
                });
        }
        if (ca != cb) {
            const wchar_t ua = upper(ca);
            const wchar_t ub = upper(cb);
            if (ua != ub) {
                return orderWide(ua, ub);
            }
        }
    }
    return lengthDifference(left.left(), right.left());
}

// Whether the wide "C" facet maps the ASCII code points as the "C" locale's byte mapping does.
// The "C" locale object never changes, so the answer is found once.
bool cFacetMapsAsciiPlainly() {
    static const bool plain = [] {
        const auto& facet = std::use_facet<std::ctype<wchar_t>>(osdep::cLocale());
        for (wchar_t c = 0; c < 0x80; ++c) {
            const wchar_t expected = c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 0x20) : c;
            if (facet.toupper(c) != expected) {
                return false;
            }
        }
        return true;
    }();
    return plain;
}

} // namespace

template <SkipForm Form>
std::uint32_t asciiCaseAlikeLength(const char* a, const char* b, std::uint32_t n) noexcept {
    if constexpr (Form == SkipForm::blocks) {
        return leadingPass<kLongSkip>(a, b, n, MapsApart<unsigned char>{});
    } else {
        return wordPass(a, b, n, MapsApart<unsigned char>{}, MapsApartWords{});
    }
}
template <SkipForm Form>
std::uint32_t sameAsciiLength(const char* a, const char* b, std::uint32_t n) noexcept {
    if constexpr (Form == SkipForm::blocks) {
        return leadingPass<kShortSkip>(a, b, n, NotSameAscii{});
    } else {
        return wordPass(a, b, n, NotSameAscii{}, NotSameAsciiWords{});
    }
}
template <SkipForm Form>
std::uint32_t asciiOnlyCaseAlikeLength(const char* a, const char* b, std::uint32_t n) noexcept {
    if constexpr (Form == SkipForm::blocks) {
        return leadingPass<kShortSkip>(a, b, n, NotAsciiMappingAlike{});
    } else {
        return wordPass(a, b, n, NotAsciiMappingAlike{}, NotAsciiMappingAlikeWords{});
    }
}
template std::uint32_t asciiCaseAlikeLength<SkipForm::blocks>(const char*, const char*,
                                                              std::uint32_t) noexcept;
template std::uint32_t asciiCaseAlikeLength<SkipForm::words>(const char*, const char*,
                                                             std::uint32_t) noexcept;
template std::uint32_t sameAsciiLength<SkipForm::blocks>(const char*, const char*,
                                                         std::uint32_t) noexcept;
template std::uint32_t sameAsciiLength<SkipForm::words>(const char*, const char*,
                                                        std::uint32_t) noexcept;
template std::uint32_t asciiOnlyCaseAlikeLength<SkipForm::blocks>(const char*, const char*,
                                                                  std::uint32_t) noexcept;
template std::uint32_t asciiOnlyCaseAlikeLength<SkipForm::words>(const char*, const char*,
                                                                 std::uint32_t) noexcept;

std::int32_t lengthDifference(std::uint32_t left, std::uint32_t right) noexcept {
    const std::int64_t difference = std::int64_t{left} - std::int64_t{right};
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(difference > kMax   ? kMax
                                     : difference < kMin ? kMin
                                                         : difference);
}

std::int32_t compareRanges(const char* a, std::uint32_t na, const char* b,
                           std::uint32_t nb) noexcept {
    return walkRanges(a, na, b, nb, byteOrder);
}
std::int32_t compareRanges(const wchar_t* a, std::uint32_t na, const wchar_t* b,
                           std::uint32_t nb) noexcept {
    return walkRanges(a, na, b, nb, orderWide);
}
std::int32_t compareRangesNoCase(const char* a, std::uint32_t na, const char* b,
                                 std::uint32_t nb) noexcept {
    const ByteCase byteCase;
    const std::uint32_t common = na < nb ? na : nb;
    const std::uint32_t at = byteCase.firstDifference(a, b, common);
    return at < common ? byteCase.order(a[at], b[at]) : lengthDifference(na, nb);
}
std::int32_t compareRangesNoCase(const wchar_t* a, std::uint32_t na, const wchar_t* b,
                                 std::uint32_t nb) noexcept {
    const std::uint32_t common = na < nb ? na : nb;
    const std::uint32_t at = WideCase{}.firstDifference(a, b, common);
    return at < common ? wideOrderNoCase(a[at], b[at]) : lengthDifference(na, nb);
}

std::int32_t compareTexts(const char* a, const char* b) noexcept {
    return std::strcmp(a, b);
}
std::int32_t compareTexts(const wchar_t* a, const wchar_t* b) noexcept {
    return std::wcscmp(a, b);
}

// Chunk by chunk, as far as the text goes without a terminator within what is left of the
// string (memchr and wcsnlen stop at the first NUL, so they never read past the text's end),
// the stretch is compared as a range. The string needs no such search: its terminator follows
// its elements, and a NUL among them meets a non-NUL element of the text in the stretch, which
// decides there as the walk would. The pair at the first terminator decides by its mappings
// (the plain pair for wide elements), as if the texts had been walked one element at a time.
// The chunk bounds the work done beyond an early difference.
namespace {

std::uint32_t terminatorWithin(const char* text, std::uint32_t n) noexcept {
    const auto* const end = static_cast<const char*>(std::memchr(text, 0, n));
    return end == nullptr ? n : static_cast<std::uint32_t>(end - text);
}
std::uint32_t terminatorWithin(const wchar_t* text, std::uint32_t n) noexcept {
    return static_cast<std::uint32_t>(wcsnlen(text, n));
}

// Calls decide(at) with the place of the first pair whose mappings differ or of the first
// terminator of either side.
template <class E, class Case, class Decide>
std::int32_t walkStringWithText(const E* a, std::uint32_t na, const E* b, const Case& mapping,
                                Decide decide) noexcept {
    constexpr std::uint32_t kChunk = 4096 / sizeof(E);
    for (;;) {
        const std::uint32_t span = na < kChunk ? na : kChunk;
        const std::uint32_t n = terminatorWithin(b, span);
        const std::uint32_t at = mapping.firstDifference(a, b, n);
        if (at < n || n < span || n == na) {
            return decide(a, b, at);
        }
        a += n;
        b += n;
        na -= n;
    }
}

} // namespace

std::int32_t compareStringWithTextNoCase(const char* a, std::uint32_t na, const char* b) noexcept {
    const ByteCase byteCase;
    return walkStringWithText(a, na, b, byteCase,
                              [&byteCase](const char* x, const char* y, std::uint32_t at) {
                                  return byteCase.order(x[at], y[at]);
                              });
}

std::int32_t compareStringWithTextNoCase(const wchar_t* a, std::uint32_t na,
                                         const wchar_t* b) noexcept {
    return walkStringWithText(a, na, b, WideCase{},
                              [](const wchar_t* x, const wchar_t* y, std::uint32_t at) {
                                  return x[at] == 0 || y[at] == 0 ? std::wcsncmp(x + at, y + at, 1)
                                                                  : wideOrderNoCase(x[at], y[at]);
                              });
}

// A function object rather than the function, so that the walks inline it.
constexpr auto skipSameAscii = [](const char* a, const char* b, std::uint32_t n) {
    return sameAsciiLength<kNarrowSkip>(a, b, n);
};

std::int32_t compareUtf8(const char* a, std::uint32_t na, const char* b,
                         std::uint32_t nb) noexcept {
    return walkUtf8(a, na, b, nb, skipSameAscii, [](wchar_t c) { return c; });
}

// The wide "C" facet maps the characters that differ; the CharacterAttributes object that
// holds it is made only when such a pair comes up.
std::int32_t compareUtf8NoCase(const char* a, std::uint32_t na, const char* b,
                               std::uint32_t nb) noexcept {
    std::optional<osdep::CharacterAttributes<wchar_t>> attributes;
    const auto upper = [&attributes](wchar_t c) {
        if (!attributes) {
            attributes.emplace();
        }
        return attributes->toUpper(c);
    };
    if (cFacetMapsAsciiPlainly()) {
        const auto skipAsciiMappingAlike = [](const char* x, const char* y, std::uint32_t n) {
            return asciiOnlyCaseAlikeLength<kNarrowSkip>(x, y, n);
        };
        return walkUtf8(a, na, b, nb, skipAsciiMappingAlike, upper);
    }
    return walkUtf8(a, na, b, nb, skipSameAscii, upper);
}

} // namespace vyn::qor::detail
