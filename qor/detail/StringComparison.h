// String comparison: the walks behind StringBase's comparison group, its member definitions and
// the equality and ordering operators. Included at the end of qor/StringBase.h; not meant to be
// included on its own.
//
// Results are negative, zero or positive, like strcmp's. Narrow elements compare as unsigned
// bytes whatever the signedness of char. Case-insensitive comparison maps each unit to upper
// case before comparing: String and AsciiString bytes with the C library's toupper, WString
// elements with towupper (both follow the current C locale, which setlocale may change at any
// time), Utf8String code points with the wide "C" locale's facet. Units that are equal are not
// mapped, since their mappings cannot differ.
#pragma once

#include "qor/StringBase.h"

#include <cstdint>
#include <type_traits>

namespace vyn::qor {

namespace detail {

// The lengths' difference, saturated to the 32-bit result: a string of 2^31 elements or more is
// still ordered after a shorter one.
[[nodiscard]] std::int32_t lengthDifference(std::uint32_t left, std::uint32_t right) noexcept;

// Ordinal walks over two counted ranges: the first differing pair decides (bytes by their
// unsigned difference, wide elements by wcsncmp of the pair), then the length difference.
[[nodiscard]] std::int32_t compareRanges(const char* a, std::uint32_t na, const char* b,
                                         std::uint32_t nb) noexcept;
[[nodiscard]] std::int32_t compareRanges(const wchar_t* a, std::uint32_t na, const wchar_t* b,
                                         std::uint32_t nb) noexcept;
// The same on the upper-case mappings.
[[nodiscard]] std::int32_t compareRangesNoCase(const char* a, std::uint32_t na, const char* b,
                                               std::uint32_t nb) noexcept;
[[nodiscard]] std::int32_t compareRangesNoCase(const wchar_t* a, std::uint32_t na, const wchar_t* b,
                                               std::uint32_t nb) noexcept;

// Walks over two NUL-terminated texts, neither null: strcmp and wcscmp.
[[nodiscard]] std::int32_t compareTexts(const char* a, const char* b) noexcept;
[[nodiscard]] std::int32_t compareTexts(const wchar_t* a, const wchar_t* b) noexcept;
// The case-insensitive walk of a string's elements `a` (na of them, a NUL after them) as a text
// against the NUL-terminated text b: the first pair whose mappings differ decides, or else the
// pair at the first terminator, by the mapped (for bytes) or the plain (for wide elements) pair.
[[nodiscard]] std::int32_t compareStringWithTextNoCase(const char* a, std::uint32_t na,
                                                       const char* b) noexcept;
[[nodiscard]] std::int32_t compareStringWithTextNoCase(const wchar_t* a, std::uint32_t na,
                                                       const wchar_t* b) noexcept;

// UTF-8 walks, by code point: the first differing pair of characters decides, by wcsncmp of the
// pair; when a range is used up, the bytes left in the left one minus those left in the right
// one. From the first place where either side does not decode (a malformed sequence, or one cut
// short by the end) the rest of both ranges compares byte by byte, each byte taken as the
// character of its unsigned value (and, ignoring case, mapped like the code points), then by
// the bytes left. So malformed text still has one consistent order and nothing throws; ignoring
// case, it equals only text that differs from it at most in the case of ASCII letters, and
// otherwise only the same bytes.
[[nodiscard]] std::int32_t compareUtf8(const char* a, std::uint32_t na, const char* b,
                                       std::uint32_t nb) noexcept;
[[nodiscard]] std::int32_t compareUtf8NoCase(const char* a, std::uint32_t na, const char* b,
                                             std::uint32_t nb) noexcept;

// The forms of the skips over leading pairs of bytes that need no closer look: blocks shaped
// for vector code, or a native word at a time. Each build takes the one its target runs in
// fewer instructions; both are compiled everywhere, so that tests can run either.
enum class SkipForm { blocks, words };

// The number of leading pairs among n at a and b that the walks pass without a closer look:
// bytes that map alike under the "C" locale's ASCII mapping (equal, or ASCII letters that
// differ in case); equal ASCII bytes; ASCII bytes that map alike.
template <SkipForm Form>
[[nodiscard]] std::uint32_t asciiCaseAlikeLength(const char* a, const char* b,
                                                 std::uint32_t n) noexcept;
template <SkipForm Form>
[[nodiscard]] std::uint32_t sameAsciiLength(const char* a, const char* b, std::uint32_t n) noexcept;
template <SkipForm Form>
[[nodiscard]] std::uint32_t asciiOnlyCaseAlikeLength(const char* a, const char* b,
                                                     std::uint32_t n) noexcept;

template <class E>
[[nodiscard]] const E* textOrEmpty(const E* text) noexcept {
    static constexpr E kEmpty[1] = {E(0)};
    return text == nullptr ? kEmpty : text;
}

// The walk of kind Enc over two ranges, ordinal or ignoring case.
template <class Enc, class E>
[[nodiscard]] std::int32_t compareKind(const E* a, std::uint32_t na, const E* b, std::uint32_t nb,
                                       bool ignoreCase) noexcept {
    if constexpr (std::is_same_v<Enc, Utf8Charset>) {
        return ignoreCase ? compareUtf8NoCase(a, na, b, nb) : compareUtf8(a, na, b, nb);
    } else {
        return ignoreCase ? compareRangesNoCase(a, na, b, nb) : compareRanges(a, na, b, nb);
    }
}
// The same against NUL-terminated text (null is the empty text): a UTF-8 text is measured and
// compared as a range; the other kinds walk both sides as texts.
template <class Enc, class E>
[[nodiscard]] std::int32_t compareKindWithText(const E* a, std::uint32_t na, const E* text,
                                               bool ignoreCase) noexcept {
    const E* const right = textOrEmpty(text);
    if constexpr (std::is_same_v<Enc, Utf8Charset>) {
        return compareKind<Enc>(a, na, right, textLength(right), ignoreCase);
    } else {
        return ignoreCase ? compareStringWithTextNoCase(a, na, right) : compareTexts(a, right);
    }
}

} // namespace detail

template <class E, class Enc>
std::int32_t StringBase<E, Enc>::compare(const E* text) const noexcept {
    return detail::compareKindWithText<Enc>(begin_, size(), text, false);
}
template <class E, class Enc>
std::int32_t StringBase<E, Enc>::compare(const StringBase& other) const noexcept {
    return detail::compareKind<Enc>(begin_, size(), other.begin_, other.size(), false);
}
template <class E, class Enc>
std::int32_t StringBase<E, Enc>::compareNoCase(const E* text) const noexcept {
    return detail::compareKindWithText<Enc>(begin_, size(), text, true);
}
template <class E, class Enc>
std::int32_t StringBase<E, Enc>::compareNoCase(const StringBase& other) const noexcept {
    return detail::compareKind<Enc>(begin_, size(), other.begin_, other.size(), true);
}

template <class E, class Enc>
std::int32_t StringBase<E, Enc>::compareNoCase(std::uint32_t pos, std::uint32_t count,
                                               const E* text, std::uint32_t textLength) const {
    const StringBase piece = substring(pos, count);
    const StringBase other = textLength == npos ? StringBase(text) : StringBase(text, textLength);
    return piece.compareNoCase(other);
}

namespace detail {

// What a string of kind S may be compared with by the operators: another S, or text of its
// element type (a pointer, an array, null).
template <class S, class Right>
inline constexpr bool kComparable =
    std::is_same_v<Right, S> || std::is_convertible_v<const Right&, const typename S::Element*>;

} // namespace detail

// Equality and ordering ignore letter case: they are compareNoCase against 0, with another
// string of the same kind or with text (null is the empty text).
template <class E, class Enc, class Right,
          class = std::enable_if_t<detail::kComparable<StringBase<E, Enc>, Right>>>
[[nodiscard]] bool operator==(const StringBase<E, Enc>& a, const Right& b) noexcept {
    return a.compareNoCase(b) == 0;
}
template <class E, class Enc, class Right,
          class = std::enable_if_t<detail::kComparable<StringBase<E, Enc>, Right>>>
[[nodiscard]] bool operator!=(const StringBase<E, Enc>& a, const Right& b) noexcept {
    return a.compareNoCase(b) != 0;
}
template <class E, class Enc, class Right,
          class = std::enable_if_t<detail::kComparable<StringBase<E, Enc>, Right>>>
[[nodiscard]] bool operator<(const StringBase<E, Enc>& a, const Right& b) noexcept {
    return a.compareNoCase(b) < 0;
}
template <class E, class Enc, class Right,
          class = std::enable_if_t<detail::kComparable<StringBase<E, Enc>, Right>>>
[[nodiscard]] bool operator>(const StringBase<E, Enc>& a, const Right& b) noexcept {
    return a.compareNoCase(b) > 0;
}

} // namespace vyn::qor
