#include "qor/detail/StringComparison.h"

#include "qor/Exception.h"
#include "qor/Utf8ToWide.h"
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

// Tests on one pair of bytes, non-zero when the pair stops a skip. They are written without
// branches so that the compiler can apply them to a whole block in vector registers.
//
// Under the "C" locale's mapping ('a'-'z' to 'A'-'Z', nothing else) two bytes map alike when
// they are equal, or differ in the case bit 0x20 alone and are letters: fewer operations than
// mapping both.
struct MapsApart {
    unsigned char operator()(unsigned char x, unsigned char y) const noexcept {
        const auto folded = static_cast<unsigned char>(x | 0x20);
        const unsigned char caseBit = static_cast<unsigned char>(folded - 'a') < 26 ? 0x20 : 0;
        return static_cast<unsigned char>((x ^ y) & ~caseBit);
    }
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
        return static_cast<unsigned char>(MapsApart{}(x, y) | ((x | y) & 0x80));
    }
};

// The number of leading pairs among n that `stops` lets pass. Whole blocks are tested without an
// early exit, then halving blocks narrow the stopping pair (or the tail) down to fewer than 8.
template <std::uint32_t kBlock, class Stops>
bool blockStops(const char* a, const char* b, Stops stops) noexcept {
    unsigned char any = 0;
    for (std::uint32_t k = 0; k < kBlock; ++k) {
        any |= stops(static_cast<unsigned char>(a[k]), static_cast<unsigned char>(b[k]));
    }
    return any != 0;
}
template <std::uint32_t kBlock, class Stops>
std::uint32_t passIfClear(const char* a, const char* b, std::uint32_t left, Stops stops) noexcept {
    return left >= kBlock && !blockStops<kBlock>(a, b, stops) ? kBlock : 0;
}
template <class Stops>
std::uint32_t leadingPass(const char* a, const char* b, std::uint32_t n, Stops stops) noexcept {
    std::uint32_t i = 0;
    while (n - i >= 128 && !blockStops<128>(a + i, b + i, stops)) {
        i += 128;
    }
    i += passIfClear<64>(a + i, b + i, n - i, stops);
    i += passIfClear<32>(a + i, b + i, n - i, stops);
    i += passIfClear<16>(a + i, b + i, n - i, stops);
    i += passIfClear<8>(a + i, b + i, n - i, stops);
    while (i < n &&
           stops(static_cast<unsigned char>(a[i]), static_cast<unsigned char>(b[i])) == 0) {
        ++i;
    }
    return i;
}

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
            return leadingPass(a, b, n, MapsApart{});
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

std::uint32_t skipSameAscii(const char* a, const char* b, std::uint32_t n) noexcept {
    return leadingPass(a, b, n, NotSameAscii{});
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
    return walkRanges(a, na, b, nb, wideOrderNoCase);
}

std::int32_t compareTexts(const char* a, const char* b) noexcept {
    return std::strcmp(a, b);
}
std::int32_t compareTexts(const wchar_t* a, const wchar_t* b) noexcept {
    return std::wcscmp(a, b);
}

// Chunk by chunk: memchr finds how far both texts go without a terminator (it stops at the
// first NUL, so it never reads past a text's end), and that stretch is compared as a range. The
// pair at the first terminator decides by its mappings, as if the texts had been walked byte by
// byte. The chunk bounds the work done beyond an early difference.
std::int32_t compareTextsNoCase(const char* a, const char* b) noexcept {
    constexpr std::size_t kChunk = 4096;
    const ByteCase byteCase;
    for (;;) {
        const auto* const endA = static_cast<const char*>(std::memchr(a, 0, kChunk));
        const std::size_t na = endA == nullptr ? kChunk : static_cast<std::size_t>(endA - a);
        const auto* const endB = static_cast<const char*>(std::memchr(b, 0, na));
        const auto n =
            static_cast<std::uint32_t>(endB == nullptr ? na : static_cast<std::size_t>(endB - b));
        const std::uint32_t at = byteCase.firstDifference(a, b, n);
        if (at < n || a[n] == 0 || b[n] == 0) {
            return byteCase.order(a[at], b[at]);
        }
        a += n;
        b += n;
    }
}

std::int32_t compareTextsNoCase(const wchar_t* a, const wchar_t* b) noexcept {
    for (;; ++a, ++b) {
        if (*a == 0 || *b == 0) {
            return std::wcsncmp(a, b, 1);
        }
        if (*a != *b) {
            if (const std::int32_t result = wideOrderNoCase(*a, *b); result != 0) {
                return result;
            }
        }
    }
}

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
            return leadingPass(x, y, n, NotAsciiMappingAlike{});
        };
        return walkUtf8(a, na, b, nb, skipAsciiMappingAlike, upper);
    }
    return walkUtf8(a, na, b, nb, skipSameAscii, upper);
}

} // namespace vyn::qor::detail
