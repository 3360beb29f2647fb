// The library's string class template and its four kinds.
//
// A string owns one heap block holding its elements and a terminating NUL element. Blocks
// come from the allocation wrappers of qor/Memory.h, and every size computation goes through
// SafeInteger, so a size that does not fit 32 bits throws exception::OutOfRange (file
// "qor/SafeInteger", line 125 for n + 1 and sums, 163 for a wide block's byte count) before
// anything changes, and an exhausted heap throws std::bad_alloc. A position beyond a string's size
// throws exception::OutOfRange2 (file "qor/StringBase") before anything is read. Nothing is ever
// truncated silently.
//
// The kinds differ in element type and in the encoding their text is in; the encoding is a tag
// type, so the kinds are distinct types even where the element type is the same:
//   String       char     the process locale's character set
//   Utf8String   char     UTF-8
//   AsciiString  char     US-ASCII
//   WString      wchar_t  one code point per element
#pragma once

#include "qor/Exception.h"
#include "qor/Memory.h"
#include "qor/NumericCast.h"
#include "qor/SafeInteger.h"
#include "qor/StringConversion.h"
#include "qor/detail/ElementSearch.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace vyn::qor {

// Encoding tags. They carry no data; they decide which converter serves text of the other
// width.
struct LocaleCharset {};
struct Utf8Charset {};
struct AsciiCharset {};
struct WideCharset {};

namespace detail {

// The offset errors of the string family: exception::OutOfRange2 with the detail "String offset out
// of range", file "qor/StringBase", at `line`.
[[noreturn]] void throwStringOffsetOutOfRange(std::uint32_t line);

// The line an offset-checked cut records when its position lies beyond the size.
inline constexpr std::uint32_t kSubstringOffsetLine = 699;

// The elements from pos to the end of a text of `size` elements. A pos beyond the size throws
// the exception::OutOfRange2 of an offset-checked cut (line 699), before anything is read.
[[nodiscard]] inline std::uint32_t elementsFrom(std::uint32_t size, std::uint32_t pos) {
    if (pos > size) {
        throwStringOffsetOutOfRange(kSubstringOffsetLine);
    }
    return size - pos;
}

// Element primitives. The standard character traits map them to memcpy/wmemcpy, memchr/wmemchr
// and so on, so copying and searching run at the speed of the standard library. All of them
// accept a count of 0 with any pointer, null included, and then touch nothing.
template <class E>
using Traits = std::char_traits<E>;

template <class E>
void copyElements(E* to, const E* from, std::uint32_t n) noexcept {
    if (n != 0) {
        Traits<E>::copy(to, from, n);
    }
}
template <class E>
void moveElements(E* to, const E* from, std::uint32_t n) noexcept {
    if (n != 0) {
        Traits<E>::move(to, from, n);
    }
}
template <class E>
void fillElements(E* to, E ch, std::uint32_t n) noexcept {
    if (n != 0) {
        Traits<E>::assign(to, n, ch);
    }
}
// The first element equal to ch among the n at p, or null.
template <class E>
const E* findElement(const E* p, std::uint32_t n, E ch) noexcept {
    return n == 0 ? nullptr : Traits<E>::find(p, n, ch);
}
// Used for equality only, so the signedness of the element type does not matter.
template <class E>
bool equalElements(const E* a, const E* b, std::uint32_t n) noexcept {
    return n == 0 || Traits<E>::compare(a, b, n) == 0;
}
// Text of 2^32 elements or more throws exception::OutOfRange (line 112, file "qor/NumericCast").
template <class E>
std::uint32_t textLength(const E* text) {
    return numericCast<std::uint32_t>(Traits<E>::length(text));
}
// The elements of [first, last). A reversed range, or one of 2^32 elements or more, throws
// exception::OutOfRange (line 112, file "qor/NumericCast").
template <class E>
std::uint32_t rangeLength(const E* first, const E* last) {
    return numericCast<std::uint32_t>(last - first);
}

} // namespace detail

// Storage layout. A string is exactly three pointers (12 bytes on the 32-bit target):
//
//     begin_            end_                       limit_
//       |                 |                          |
//       v                 v                          v
//     +----+----+-...-+-----+-------- spare --------+------+
//     | e0 | e1 |     | NUL |  ...                  | slot |
//     +----+----+-...-+-----+-----------------------+------+
//     |<---- size ---->|
//     |<-------------------- capacity ------------->|
//     |<------------ block: capacity + 1 elements ---------->|
//
//   size     = end_ - begin_      (elements; elements before end_ may be 0 themselves)
//   capacity = limit_ - begin_    (the block always holds capacity + 1 elements)
//   block bytes = (capacity + 1) * sizeof(E): 1 byte per element on the narrow kinds, 4 on
//   WString, whose capacity therefore stays below 0x3FFFFFFF.
//
// begin_ is never null while the string is alive: even an empty string owns a one-element
// block. There is no small-string buffer and no sharing; every copy owns its own block.
template <class E, class Enc>
class StringBase {
    static_assert(std::is_same_v<E, char> || std::is_same_v<E, wchar_t>,
                  "strings hold char or wchar_t elements");

public:
    using Element = E;
    using Encoding = Enc;

    // As a count: all remaining elements. As a backward search position: the last place.
    static constexpr std::uint32_t npos = 0xFFFFFFFF;

    // All constructors fit the block exactly: capacity equals size. They throw
    // exception::OutOfRange when n + 1 (or its byte count) does not fit 32 bits, or when a text or
    // range given by the caller holds 2^32 elements or more or is reversed (line 112, file
    // "qor/NumericCast"), std::bad_alloc when the heap is exhausted, and leave nothing allocated
    // when they throw.

    StringBase() : StringBase(static_cast<const E*>(nullptr), 0) {}
    // The elements up to the first NUL; null is the empty text.
    explicit StringBase(const E* text) : StringBase(text, text == nullptr ? 0 : lengthOf(text)) {}
    // The n elements at p; a null p is the empty text whatever n is.
    StringBase(const E* p, std::uint32_t n) { initialize(p, p == nullptr ? 0 : n); }
    // The range [first, last). A template, so that (p, 0) still picks the counted form.
    template <class Pointer, class = std::enable_if_t<std::is_same_v<Pointer, const E*> ||
                                                      std::is_same_v<Pointer, E*>>>
    StringBase(Pointer first, Pointer last)
        : StringBase(static_cast<const E*>(first), detail::rangeLength<E>(first, last)) {}
    StringBase(std::uint32_t count, E ch) {
        allocateExact(count);
        detail::fillElements(begin_, ch, count);
        terminateAt(count);
    }
    StringBase(const StringBase& other) : StringBase(other.begin_, other.size()) {}
    // min(count, other size - pos) elements of other from pos. A pos beyond other's size throws
    // exception::OutOfRange2 ("String offset out of range", line 699, file "qor/StringBase"); then
    // a count other than npos with pos + count above 32 bits throws exception::OutOfRange (line
    // 125).
    StringBase(const StringBase& other, std::uint32_t pos, std::uint32_t count = npos)
        : StringBase(other.piece(pos, count)) {}
    // a followed by b, in one exact allocation; the size sum is checked (line 125).
    StringBase(const StringBase& a, const StringBase& b) {
        const std::uint32_t n = (SafeInteger(a.size()) + b.size()).value();
        allocateExact(n);
        detail::copyElements(begin_, a.begin_, a.size());
        detail::copyElements(begin_ + a.size(), b.begin_, b.size());
        terminateAt(n);
    }

    // Copies the bytes of a String unchanged, without any conversion: for text already known
    // to be plain ASCII.
    template <class Other, class Self = StringBase,
              class = std::enable_if_t<std::is_same_v<Self, StringBase<char, AsciiCharset>> &&
                                       std::is_same_v<Other, StringBase<char, LocaleCharset>>>>
    explicit StringBase(const Other& other) : StringBase(other.data(), other.size()) {}

    // Text of the other width: wide text for the narrow kinds; for WString, narrow text, read
    // in the locale's character set unless it comes as a string of another narrow kind.
    using OtherElement = std::conditional_t<sizeof(E) == 1, wchar_t, char>;

    // Converting constructors. The narrow kinds convert wide text into their own encoding;
    // WString reads a String, a narrow pointer or range in the locale's character set, an
    // AsciiString as US-ASCII and a Utf8String as UTF-8. A null pointer is the empty text,
    // whatever count comes with it. Capacities: 4 bytes per wide character for String and
    // AsciiString, 1 wide character per byte for WString from String or AsciiString, exact for
    // the UTF-8 directions, 0 for empty text (which is never handed to a converter, so it
    // succeeds whatever the encoding). Text iconv cannot convert becomes '?' one unit at a time.
    // Throws exception::InvalidLocale when iconv_open refuses the encoding, exception::OutOfRange
    // when the block does not fit 32 bits, exception::InvalidSequence for malformed UTF-8,
    // std::bad_alloc; nothing stays allocated when they throw.
    template <class O, std::enable_if_t<std::is_same_v<O, OtherElement>, int> = 0>
    explicit StringBase(const O* text)
        : StringBase(text, text == nullptr ? 0 : detail::textLength(text)) {}
    template <class O, std::enable_if_t<std::is_same_v<O, OtherElement>, int> = 0>
    StringBase(const O* p, std::uint32_t n)
        : StringBase(EmptyWithCapacity{}, convertedBound<CodecFor<LocaleCharset>>(p, n)) {
        convertToEnd<CodecFor<LocaleCharset>>(p, n, capacity());
    }
    template <class O, std::enable_if_t<std::is_same_v<O, OtherElement>, int> = 0>
    StringBase(const O* first, const O* last)
        : StringBase(first, detail::rangeLength(first, last)) {}
    template <class OEnc,
              std::enable_if_t<(sizeof(E) == 1) == std::is_same_v<OEnc, WideCharset>, int> = 0>
    explicit StringBase(const StringBase<OtherElement, OEnc>& other)
        : StringBase(EmptyWithCapacity{},
                     convertedBound<CodecFor<OEnc>>(other.data(), other.size())) {
        convertToEnd<CodecFor<OEnc>>(other.data(), other.size(), capacity());
    }

    // Converting assignments: the new text is built in a block of its own, as by the
    // constructors above, and the old block is released only afterwards, so on any failure the
    // string keeps its old content.
    template <class O, std::enable_if_t<std::is_same_v<O, OtherElement>, int> = 0>
    StringBase& assign(const O* p, std::uint32_t n) {
        StringBase converted(p, n);
        swap(converted);
        return *this;
    }
    template <class O, std::enable_if_t<std::is_same_v<O, OtherElement>, int> = 0>
    StringBase& assign(const O* text) {
        StringBase converted(text);
        swap(converted);
        return *this;
    }

    // Converting appends, with the converters of the constructors (WString appends narrow text
    // in the locale's character set). A null pointer or a count of 0 appends nothing. Room for
    // the converter's bound is made like for the same-width appends; on failure the old text
    // and its terminator are as before (a grown block stays grown).
    template <class O, std::enable_if_t<std::is_same_v<O, OtherElement>, int> = 0>
    StringBase& append(const O* p, std::uint32_t n) {
        return appendConverted<CodecFor<LocaleCharset>>(p, n);
    }
    template <class O, std::enable_if_t<std::is_same_v<O, OtherElement>, int> = 0>
    StringBase& append(const O* text) {
        return text == nullptr ? *this : append(text, detail::textLength(text));
    }
    // min(count, other size - pos) elements of other from pos. A pos beyond other's size throws
    // exception::OutOfRange2 (line 699) with the string unchanged. The narrow kinds append a
    // WString, WString appends a String.
    template <
        class OEnc,
        std::enable_if_t<
            std::is_same_v<OEnc, std::conditional_t<sizeof(E) == 1, WideCharset, LocaleCharset>>,
            int> = 0>
    StringBase& append(const StringBase<OtherElement, OEnc>& other, std::uint32_t pos = 0,
                       std::uint32_t count = npos) {
        const std::uint32_t available = detail::elementsFrom(other.size(), pos);
        return append(other.data() + pos, std::min(count, available));
    }

private:
    // The converter between this kind and other-width text in SourceEnc: a narrow kind always
    // uses its own encoding, WString the encoding of the narrow source.
    template <class SourceEnc>
    using CodecFor = detail::NarrowCodec<std::conditional_t<sizeof(E) == 1, Enc, SourceEnc>>;

    // An empty string whose block has room for `capacity` elements: the start of a converting
    // constructor. Being a complete constructor, it lets the destructor release the block when
    // the conversion in the delegating constructor's body throws.
    struct EmptyWithCapacity {};
    StringBase(EmptyWithCapacity, std::uint32_t capacity) {
        allocateExact(capacity);
        terminateAt(0);
    }

    template <class Codec, class O>
    [[nodiscard]] static std::uint32_t convertedBound(const O* p, std::uint32_t n) {
        return p == nullptr || n == 0 ? 0 : Codec::bound(p, n);
    }

    // Converts the n elements at p into the `room` elements after end_ (at least their bound).
    // If the converter throws, the terminator it may have overwritten is put back.
    template <class Codec, class O>
    void convertToEnd(const O* p, std::uint32_t n, std::uint32_t room) {
        if (p == nullptr || n == 0) {
            return;
        }
        std::uint32_t written = 0;
        try {
            written = Codec::convert(p, n, end_, room);
        } catch (...) {
            *end_ = E(0);
            throw;
        }
        advanceEnd(written);
    }

    template <class Codec, class O>
    StringBase& appendConverted(const O* p, std::uint32_t n) {
        if (p == nullptr || n == 0) {
            return *this;
        }
        const std::uint32_t bound = Codec::bound(p, n);
        makeRoom(bound);
        convertToEnd<Codec>(p, n, bound);
        return *this;
    }

public:
    ~StringBase() {
        freeMemory(begin_);
        begin_ = nullptr;
    }

    StringBase& operator=(const StringBase& other) { return assign(other); }

    // Replace the content. A source anywhere inside this string's own block is allowed and
    // behaves as if it had been copied first. On failure (std::bad_alloc) the string is
    // unchanged.
    StringBase& assign(const E* p, std::uint32_t n) {
        if (p == nullptr) {
            n = 0;
        } else if (p == begin_ && n == size()) {
            return *this;
        }
        if (isInOwnBlock(p)) {
            return assignFromOwnBlock(p, n);
        }
        prepareAssign(n);
        detail::copyElements(begin_, p, n);
        terminateAt(n);
        return *this;
    }
    StringBase& assign(const StringBase& other) { return assign(other.begin_, other.size()); }
    // Null is the empty text.
    StringBase& assign(const E* text) { return assign(text, text == nullptr ? 0 : lengthOf(text)); }

    // Make capacity at least n, keeping the content; never shrinks. Throws exception::OutOfRange
    // when the block for n elements does not fit 32 bits, before anything changes.
    void reserve(std::uint32_t n) {
        if (n <= capacity()) {
            return;
        }
        const std::uint32_t oldSize = size();
        prepareAssign(n);
        end_ = begin_ + oldSize;
    }

    // Appends. A null pointer appends nothing; a source inside this string's own block (the
    // string itself, a part of it) behaves as if it had been copied first. A size above 32 bits
    // throws exception::OutOfRange (line 125); on any failure the string is unchanged.
    StringBase& append(const E* p, std::uint32_t n) {
        if (p == nullptr || n == 0) {
            return *this;
        }
        if (!isInOwnBlock(p)) {
            makeRoom(n);
            detail::copyElements(end_, p, n);
            return advanceEnd(n);
        }
        const std::ptrdiff_t offset = p - begin_;
        makeRoom(n);
        detail::moveElements(end_, begin_ + offset, n);
        return advanceEnd(n);
    }
    StringBase& append(const E* text) {
        return text == nullptr ? *this : append(text, lengthOf(text));
    }
    StringBase& append(std::uint32_t count, E ch) {
        if (count == 0) {
            return *this;
        }
        makeRoom(count);
        detail::fillElements(end_, ch, count);
        return advanceEnd(count);
    }
    StringBase& append(E ch) { return append(1, ch); }
    // min(count, other size - pos) elements of other from pos; other may be this string. A pos
    // beyond other's size throws exception::OutOfRange2 ("String offset out of range", line 699,
    // file "qor/StringBase") with the string unchanged.
    StringBase& append(const StringBase& other, std::uint32_t pos = 0, std::uint32_t count = npos) {
        const std::uint32_t available = detail::elementsFrom(other.size(), pos);
        return append(other.begin_ + pos, std::min(count, available));
    }

    void swap(StringBase& other) noexcept {
        std::swap(begin_, other.begin_);
        std::swap(end_, other.end_);
        std::swap(limit_, other.limit_);
    }

    [[nodiscard]] std::uint32_t size() const noexcept { return distance(begin_, end_); }
    [[nodiscard]] std::uint32_t capacity() const noexcept { return distance(begin_, limit_); }
    [[nodiscard]] bool isEmpty() const noexcept { return end_ == begin_; }
    // Always NUL-terminated.
    [[nodiscard]] const E* data() const noexcept { return begin_; }
    [[nodiscard]] E* data() noexcept { return begin_; }
    [[nodiscard]] const E* begin() const noexcept { return begin_; }
    [[nodiscard]] E* begin() noexcept { return begin_; }
    [[nodiscard]] const E* end() const noexcept { return end_; }
    [[nodiscard]] E* end() noexcept { return end_; }
    // Unchecked.
    [[nodiscard]] const E& operator[](std::uint32_t index) const noexcept { return begin_[index]; }
    [[nodiscard]] E& operator[](std::uint32_t index) noexcept { return begin_[index]; }

    // Editing (definitions in qor/detail/StringEditing.h). Every position is checked first: one
    // beyond the size throws exception::OutOfRange2 ("Out of range: String offset out of range",
    // file "qor/StringBase") with the line given below, and the string is unchanged. npos as a
    // count means all remaining elements. `refit`, when it is exactly 1, applies the reuse rule to
    // the result: a block more than twice the new size is shrunk to fit it exactly; any other
    // value keeps the block. Shrinking never fails: when the heap cannot give the smaller
    // block, the larger one is kept.

    // Removes min(count, size - pos) elements from pos. Throws at line 1355 when pos > size.
    StringBase& erase(std::uint32_t pos, std::uint32_t count = npos, std::int32_t refit = 1);
    // Removes [first, last), pointers into this string, and returns the element now at the
    // position first had (in the possibly moved block). A last beyond end() stops at end().
    // Throws at line 1355 when first lies outside [begin(), end()] or last before first.
    template <class Pointer, class = std::enable_if_t<std::is_same_v<Pointer, const E*> ||
                                                      std::is_same_v<Pointer, E*>>>
    E* erase(Pointer first, Pointer last, std::int32_t refit = 1);
    // erase(0, npos, refit): with refit 1 the block shrinks to the single terminator slot.
    StringBase& clear(std::int32_t refit = 1) noexcept;
    // To n elements: shorter as by erase from n (passing refit), longer by appending copies of
    // fill with the growth of append (refit plays no part; throws as append does, string
    // unchanged). The same size changes nothing, not even the capacity.
    StringBase& resize(std::uint32_t n, E fill, std::int32_t refit = 1);
    // Replaces min(count, size - pos) elements from pos by min(otherCount, other size -
    // otherPos) elements of other from otherPos (the short form: all of other). Throws at line
    // 1391 when pos > size or otherPos > other size; exception::BoundExceeded2 ("Resulting string
    // too large", line 1397, file "qor/StringBase") when the result and its NUL would not fit 32
    // bits; exception::OutOfRange (file "qor/SafeInteger", line 163) when a WString block would
    // reach 0x40000000 elements; std::bad_alloc. The string is unchanged when it throws. A block
    // that must grow grows to exactly the new size, a block more than twice the new size
    // shrinks to fit, and replacing k elements by k leaves the block alone. other may be this
    // string itself: the piece is copied out first.
    StringBase& replace(std::uint32_t pos, std::uint32_t count, const StringBase& other);
    StringBase& replace(std::uint32_t pos, std::uint32_t count, const StringBase& other,
                        std::uint32_t otherPos, std::uint32_t otherCount);
    // A new string of min(count, size - pos) elements from pos, its block an exact fit. Throws
    // at line 699 when pos > size, exception::OutOfRange and std::bad_alloc as the constructors do.
    [[nodiscard]] StringBase substring(std::uint32_t pos, std::uint32_t count = npos) const;
    // Copies min(max, size - pos) elements from pos to destination, which needs room for them
    // and may overlap this string (its own block included); writes no NUL. Returns the number
    // of elements copied. Throws at line 1183 when pos > size.
    std::uint32_t copyOut(E* destination, std::uint32_t max, std::uint32_t pos) const;

    // Records (definitions in qor/detail/StringRecord.h): the string as one length-prefixed
    // record in a caller's byte range. A 32-bit length field in the processor's byte order
    // (little-endian on the target) counts the payload bytes that follow, with no padding:
    //   Utf8String            n         the n elements
    //   String, AsciiString   n + 1     the n elements and a 0 byte
    //   WString               m         the content as m bytes of UTF-8, an unencodable value
    //                                   (0x80000000 or more) as '?'
    // Embedded NULs are carried like any other element. The cursor is advanced past the record
    // on success only: a failed call leaves the cursor, the string and the output bytes as
    // they were.

    // The record's size in bytes, length field included; saturates at 0xFFFFFFFF.
    [[nodiscard]] std::uint32_t serializedSize() const noexcept;
    // Writes the record into [cursor, limit) and advances cursor past it. Throws
    // exception::BufferOverflow (no location) when the range is too small, cursor lies beyond
    // limit, or the payload would not fit the 32-bit length field.
    void serialize(std::uint8_t*& cursor, const std::uint8_t* limit) const;
    // Replaces the content by the record at cursor, reading nothing at or after limit, and
    // advances cursor past it; the block is reused under the reuse rule. Throws
    // exception::DeserializationError (no location) when [cursor, limit) is shorter than the record
    // or its length field; exception::DeserializationError (line 1660, file "qor/StringBase") when
    // a String or AsciiString record has length 0 or does not end in a 0 byte;
    // exception::InvalidSequence (file "qor/Utf8ToWide") for malformed UTF-8 in a WString record;
    // std::bad_alloc, and exception::OutOfRange when the content would not fit a block.
    void deserialize(const std::uint8_t*& cursor, const std::uint8_t* limit);

    // Comparisons: ordinal (`compare`) or on the upper-case mappings (`compareNoCase`), against
    // NUL-terminated text of the same element type (null is the empty text) or another string of
    // the same kind. Negative, zero or positive as the left side orders before, with or after the
    // right one; the narrow kinds compare unsigned bytes. Against text, String, AsciiString and
    // WString read their own side up to its first NUL too; Utf8String compares whole ranges by
    // code point and also orders text that is not valid UTF-8 (qor/detail/StringComparison.h).
    // None of them allocates or throws. ==, !=, < and > follow compareNoCase.
    [[nodiscard]] std::int32_t compare(const E* text) const noexcept;
    [[nodiscard]] std::int32_t compare(const StringBase& other) const noexcept;
    [[nodiscard]] std::int32_t compareNoCase(const E* text) const noexcept;
    [[nodiscard]] std::int32_t compareNoCase(const StringBase& other) const noexcept;
    // compareNoCase of substring(pos, count) with a string of the text: textLength elements, or
    // with npos the text up to its NUL (null is the empty text). Throws what substring and the
    // constructors throw: exception::OutOfRange2 (line 699) when pos > size, exception::OutOfRange,
    // std::bad_alloc.
    [[nodiscard]] std::int32_t compareNoCase(std::uint32_t pos, std::uint32_t count, const E* text,
                                             std::uint32_t textLength) const;

    // Searches. Positions are unsigned; results are the index of the hit or -1. Forward
    // searches from a pos at or past the size find nothing; backward searches start at
    // min(pos, last possible place), so npos means "from the end". A set is a string whose
    // elements are the members; an empty set has none. None of them allocates or throws.

    [[nodiscard]] std::int32_t find(E ch, std::uint32_t pos = 0) const noexcept {
        if (pos >= size()) {
            return -1;
        }
        return indexOrNone(detail::findElement(begin_ + pos, size() - pos, ch));
    }
    [[nodiscard]] std::int32_t find(const StringBase& needle,
                                    std::uint32_t pos = 0) const noexcept {
        if (pos >= size()) {
            return -1;
        }
        if (needle.isEmpty()) {
            return static_cast<std::int32_t>(pos);
        }
        return findNeedle(needle.begin_, needle.size(), pos);
    }
    [[nodiscard]] std::int32_t findLast(E ch, std::uint32_t pos = npos) const noexcept {
        return findLastWhere(pos, [ch](E e) { return e == ch; });
    }
    [[nodiscard]] std::int32_t findLast(const StringBase& needle,
                                        std::uint32_t pos = npos) const noexcept {
        const std::uint32_t n = needle.size();
        if (size() < n) {
            return -1;
        }
        for (const E* at = begin_ + std::min(pos, size() - n);; --at) {
            if (detail::equalElements(at, needle.begin_, n)) {
                return indexOf(at);
            }
            if (at == begin_) {
                return -1;
            }
        }
    }
    [[nodiscard]] std::int32_t findFirstOf(const StringBase& set,
                                           std::uint32_t pos = 0) const noexcept {
        const detail::ElementSet<E> members(set.begin_, set.size());
        return findFirstWhere(pos, [&members](E e) { return members.contains(e); });
    }
    [[nodiscard]] std::int32_t findFirstNotOf(const StringBase& set,
                                              std::uint32_t pos = 0) const noexcept {
        const detail::ElementSet<E> members(set.begin_, set.size());
        return findFirstWhere(pos, [&members](E e) { return !members.contains(e); });
    }
    [[nodiscard]] std::int32_t findLastOf(const StringBase& set,
                                          std::uint32_t pos = npos) const noexcept {
        const detail::ElementSet<E> members(set.begin_, set.size());
        return findLastWhere(pos, [&members](E e) { return members.contains(e); });
    }
    [[nodiscard]] std::int32_t findLastNotOf(const StringBase& set,
                                             std::uint32_t pos = npos) const noexcept {
        const detail::ElementSet<E> members(set.begin_, set.size());
        return findLastWhere(pos, [&members](E e) { return !members.contains(e); });
    }
    // The same results as the set forms with the one-element set ch, without building it.
    [[nodiscard]] std::int32_t findLastOf(E ch, std::uint32_t pos = npos) const noexcept {
        return findLast(ch, pos);
    }
    [[nodiscard]] std::int32_t findLastNotOf(E ch, std::uint32_t pos = npos) const noexcept {
        return findLastWhere(pos, [ch](E e) { return e != ch; });
    }
    // True when an element before end() is 0; the terminator never counts.
    [[nodiscard]] bool hasEmbeddedNul() const noexcept { return find(E(0), 0) != -1; }

private:
    // Bytes of a block for n elements plus the terminator: the one place where a block size is
    // computed, so the overflow checks (line 125 for n + 1, line 163 for the wide byte count)
    // live here.
    [[nodiscard]] static std::uint32_t blockBytes(std::uint32_t n) {
        const SafeInteger elements = SafeInteger(n) + 1u;
        if constexpr (sizeof(E) == 1) {
            return elements.value();
        } else {
            return (elements * static_cast<std::uint32_t>(sizeof(E))).value();
        }
    }

    // Between two places of one block, which never holds more than 32 bits can count.
    [[nodiscard]] static std::uint32_t distance(const E* first, const E* last) noexcept {
        return static_cast<std::uint32_t>(last - first);
    }
    [[nodiscard]] static std::uint32_t lengthOf(const E* text) { return detail::textLength(text); }

    // The elements a substring constructor copies: the offset check first (line 699), then
    // the checked pos + count (line 125) unless count is npos.
    struct Piece {
        const E* first;
        std::uint32_t size;
    };
    [[nodiscard]] Piece piece(std::uint32_t pos, std::uint32_t count) const {
        const std::uint32_t available = detail::elementsFrom(size(), pos);
        if (count != npos && (SafeInteger(pos) + count).value() <= size()) {
            return {begin_ + pos, count};
        }
        return {begin_ + pos, available};
    }
    explicit StringBase(Piece cut) : StringBase(cut.first, cut.size) {}

    // Only for constructors: begin_ is not yet set.
    void allocateExact(std::uint32_t n) {
        begin_ = static_cast<E*>(allocateOrThrow(blockBytes(n)));
        limit_ = begin_ + n;
    }
    void initialize(const E* p, std::uint32_t n) {
        allocateExact(n);
        detail::copyElements(begin_, p, n);
        terminateAt(n);
    }
    void terminateAt(std::uint32_t n) noexcept {
        end_ = begin_ + n;
        *end_ = E(0);
    }
    StringBase& advanceEnd(std::uint32_t n) noexcept {
        end_ += n;
        *end_ = E(0);
        return *this;
    }

    // Whether p points into this string's block, terminator slot included. std::less gives a
    // total order also for pointers into unrelated objects.
    [[nodiscard]] bool isInOwnBlock(const E* p) const noexcept {
        const std::less<const E*> before;
        return p != nullptr && !before(p, begin_) && !before(limit_, p);
    }

    // The reuse rule: keep the block while it fits n and is at most twice n (the doubling taken
    // modulo 2^32); otherwise resize it to exactly n + 1 elements. Sets begin_ and limit_, not
    // end_: the caller overwrites the content and sets end_. Unchanged on failure.
    void prepareAssign(std::uint32_t n) {
        const std::uint32_t cap = capacity();
        if (n <= cap && cap <= n * 2u) {
            return;
        }
        const std::uint32_t oldSize = size();
        E* const block = static_cast<E*>(reallocateOrThrow(begin_, blockBytes(n)));
        adoptBlock(block, std::min(oldSize, n), n);
    }

    // Source [p, p + n) lies in this block. Resizing first could cut the source off, and moving
    // first could not be undone if the resize then failed, so when the block is not reused the
    // text goes into a fresh exact block and the old one is released afterwards.
    StringBase& assignFromOwnBlock(const E* p, std::uint32_t n) {
        const std::uint32_t cap = capacity();
        if (n <= cap && cap <= n * 2u) {
            detail::moveElements(begin_, p, n);
            terminateAt(n);
            return *this;
        }
        StringBase fresh(p, n);
        swap(fresh);
        return *this;
    }

    // Room for n more elements; the sum size + n is checked (line 125) before anything changes.
    void makeRoom(std::uint32_t n) {
        if (distance(end_, limit_) < n) {
            grow((SafeInteger(size()) + n).value());
        }
    }

    // The growth rule: try a block for twice the required length; when doubling or its block
    // size overflows, or the heap cannot give that much, fall back to exactly the required
    // length. Only the fallback throws; the string is unchanged when it does.
    void grow(std::uint32_t required) {
        const std::uint32_t oldSize = size();
        std::uint32_t newCapacity = 0;
        E* block = tryGrowDoubled(required, newCapacity);
        if (block == nullptr) {
            newCapacity = required;
            block = static_cast<E*>(reallocateOrThrow(begin_, blockBytes(required)));
        }
        adoptBlock(block, oldSize, newCapacity);
    }
    [[nodiscard]] E* tryGrowDoubled(std::uint32_t required, std::uint32_t& newCapacity) noexcept {
        std::uint32_t bytes = 0;
        try {
            newCapacity = SafeInteger(required).doubled().value();
            bytes = blockBytes(newCapacity);
        } catch (const exception::OutOfRange&) {
            return nullptr;
        }
        return static_cast<E*>(tryReallocate(begin_, bytes));
    }

    // Adopt a resized block that keeps the first n elements of the old content. The sizes are
    // taken before the resize: the old pointers are not used once the block may have moved.
    void adoptBlock(E* block, std::uint32_t n, std::uint32_t newCapacity) noexcept {
        begin_ = block;
        end_ = block + n;
        limit_ = block + newCapacity;
    }

    // Editing and record helpers, defined with their themes.
    void moveTail(std::uint32_t from, std::uint32_t to) noexcept;
    void releaseSpare() noexcept;
    StringBase& replaceChecked(std::uint32_t pos, std::uint32_t k, const E* piece, std::uint32_t m);
    [[nodiscard]] std::uint64_t recordPayloadBytes() const noexcept;
    [[nodiscard]] bool overlapsBlock(const std::uint8_t* p, std::uint32_t n) const noexcept;
    void readPayload(const std::uint8_t* payload, std::uint32_t length);

    [[nodiscard]] std::int32_t indexOf(const E* at) const noexcept {
        return static_cast<std::int32_t>(at - begin_);
    }
    [[nodiscard]] std::int32_t indexOrNone(const E* at) const noexcept {
        return at == nullptr ? -1 : indexOf(at);
    }
    // First occurrence of the n > 0 elements at needle starting at or after pos < size.
    [[nodiscard]] std::int32_t findNeedle(const E* needle, std::uint32_t n,
                                          std::uint32_t pos) const noexcept {
        const std::uint32_t left = size() - pos;
        if (left < n) {
            return -1;
        }
        if (n == 1) {
            return indexOrNone(detail::findElement(begin_ + pos, left, needle[0]));
        }
        return indexOrNone(detail::findSequence(begin_ + pos, left, needle, n));
    }

    template <class Predicate>
    [[nodiscard]] std::int32_t findFirstWhere(std::uint32_t pos,
                                              Predicate qualifies) const noexcept {
        if (pos >= size()) {
            return -1;
        }
        for (const E* at = begin_ + pos; at != end_; ++at) {
            if (qualifies(*at)) {
                return indexOf(at);
            }
        }
        return -1;
    }
    template <class Predicate>
    [[nodiscard]] std::int32_t findLastWhere(std::uint32_t pos,
                                             Predicate qualifies) const noexcept {
        if (isEmpty()) {
            return -1;
        }
        // One past the first position examined, so that the loop never forms begin_ - 1.
        for (const E* after = begin_ + std::min(pos, size() - 1) + 1; after != begin_;) {
            --after;
            if (qualifies(*after)) {
                return indexOf(after);
            }
        }
        return -1;
    }

    E* begin_ = nullptr;
    E* end_ = nullptr;
    E* limit_ = nullptr;
};

using String = StringBase<char, LocaleCharset>;
using Utf8String = StringBase<char, Utf8Charset>;
using AsciiString = StringBase<char, AsciiCharset>;
using WString = StringBase<wchar_t, WideCharset>;

template <class E, class Enc>
void swap(StringBase<E, Enc>& a, StringBase<E, Enc>& b) noexcept {
    a.swap(b);
}

// Concatenation of the same width. S + S is one exact allocation; the others copy the left
// operand and append the right one. The mixed-width forms join the converting members.
template <class E, class Enc>
[[nodiscard]] StringBase<E, Enc> operator+(const StringBase<E, Enc>& a,
                                           const StringBase<E, Enc>& b) {
    return StringBase<E, Enc>(a, b);
}
template <class E, class Enc>
[[nodiscard]] StringBase<E, Enc> operator+(const StringBase<E, Enc>& a, E ch) {
    StringBase<E, Enc> result(a);
    result.append(ch);
    return result;
}
template <class E, class Enc>
[[nodiscard]] StringBase<E, Enc> operator+(const StringBase<E, Enc>& a, const E* text) {
    StringBase<E, Enc> result(a);
    result.append(text);
    return result;
}

extern template class StringBase<char, LocaleCharset>;
extern template class StringBase<char, Utf8Charset>;
extern template class StringBase<char, AsciiCharset>;
extern template class StringBase<wchar_t, WideCharset>;

// Concatenation across the widths: String, AsciiString and Utf8String + wide text or WString,
// WString + narrow text or String. The result is a copy of the left operand with the right one
// appended by the converting append, so it is in the left operand's encoding; when the append
// throws, the copy is destroyed and the exception passes.
template <class E, class Enc, class O,
          std::enable_if_t<std::is_same_v<O, typename StringBase<E, Enc>::OtherElement>, int> = 0>
[[nodiscard]] StringBase<E, Enc> operator+(const StringBase<E, Enc>& a, const O* text) {
    StringBase<E, Enc> result(a);
    result.append(text);
    return result;
}
template <class E, class Enc, class O, class OEnc,
          std::enable_if_t<std::is_same_v<StringBase<O, OEnc>,
                                          std::conditional_t<sizeof(E) == 1, WString, String>>,
                           int> = 0>
[[nodiscard]] StringBase<E, Enc> operator+(const StringBase<E, Enc>& a,
                                           const StringBase<O, OEnc>& b) {
    StringBase<E, Enc> result(a);
    result.append(b);
    return result;
}

} // namespace vyn::qor

#include "qor/detail/StringComparison.h"
#include "qor/detail/StringEditing.h"
#include "qor/detail/StringRecord.h"
