// The editing members of StringBase: erase, clear, resize, replace, substring and copyOut.
// Their contracts are at the declarations in qor/StringBase.h; this header, included at its end,
// holds the definitions.
//
// Every edit in place either keeps its block or changes it in one reallocation, ordered so that
// a failure comes before the content moves: growth is asked for first, and a shrink, which comes
// after the move, is allowed to fail (the larger block is kept).
#pragma once

#include "qor/StringBase.h"

#include <algorithm>
#include <cstdint>
#include <functional>

namespace vyn::qor {

namespace detail {

// The lines the offset checks record; they tell callers which check failed (substring's, 699,
// is shared with the substring constructor in qor/StringBase.h).
inline constexpr std::uint32_t kCopyOutOffsetLine = 1183;
inline constexpr std::uint32_t kEraseOffsetLine = 1355;
inline constexpr std::uint32_t kReplaceOffsetLine = 1391;
inline constexpr std::uint32_t kReplaceTooLargeLine = 1397;

// BoundExceeded2 "... exceed the bounds: Resulting string too large", line 1397, file
// "qor/StringBase".
[[noreturn]] void throwStringTooLarge();

} // namespace detail

template <class E, class Enc>
auto StringBase<E, Enc>::erase(std::uint32_t pos, std::uint32_t count, std::int32_t refit)
    -> StringBase& {
    if (pos > size()) {
        detail::throwStringOffsetOutOfRange(detail::kEraseOffsetLine);
    }
    const std::uint32_t k = std::min(count, size() - pos);
    moveTail(pos + k, pos);
    if (refit == 1) {
        releaseSpare();
    }
    return *this;
}

template <class E, class Enc>
template <class Pointer, class>
E* StringBase<E, Enc>::erase(Pointer first, Pointer last, std::int32_t refit) {
    // A total order, so that pointers from elsewhere are rejected rather than compared
    // undefinedly.
    const std::less<const E*> before;
    if (before(first, begin_) || before(end_, first) || before(last, first)) {
        detail::throwStringOffsetOutOfRange(detail::kEraseOffsetLine);
    }
    const std::uint32_t pos = distance(begin_, first);
    const std::uint32_t count = before(end_, last) ? npos : distance(first, last);
    erase(pos, count, refit);
    return begin_ + pos;
}

template <class E, class Enc>
auto StringBase<E, Enc>::clear(std::int32_t refit) noexcept -> StringBase& {
    // Position 0 passes the offset check and shrinking never fails, so nothing can throw.
    return erase(0, npos, refit);
}

template <class E, class Enc>
auto StringBase<E, Enc>::resize(std::uint32_t n, E fill, std::int32_t refit) -> StringBase& {
    if (n < size()) {
        return erase(n, npos, refit);
    }
    return append(n - size(), fill);
}

template <class E, class Enc>
auto StringBase<E, Enc>::replace(std::uint32_t pos, std::uint32_t count, const StringBase& other)
    -> StringBase& {
    return replace(pos, count, other, 0, npos);
}

template <class E, class Enc>
auto StringBase<E, Enc>::replace(std::uint32_t pos, std::uint32_t count, const StringBase& other,
                                 std::uint32_t otherPos, std::uint32_t otherCount) -> StringBase& {
    if (pos > size() || otherPos > other.size()) {
        detail::throwStringOffsetOutOfRange(detail::kReplaceOffsetLine);
    }
    const std::uint32_t k = std::min(count, size() - pos);
    const std::uint32_t m = std::min(otherCount, other.size() - otherPos);
    if (&other != this) {
        return replaceChecked(pos, k, other.begin_ + otherPos, m);
    }
    // The piece would move under its own feet (and the block may be reallocated), so it is
    // taken out first; failing to allocate it changes nothing.
    const StringBase piece(begin_ + otherPos, m);
    return replaceChecked(pos, k, piece.begin_, m);
}

template <class E, class Enc>
auto StringBase<E, Enc>::substring(std::uint32_t pos, std::uint32_t count) const -> StringBase {
    const std::uint32_t available = detail::elementsFrom(size(), pos);
    return StringBase(begin_ + pos, std::min(count, available));
}

template <class E, class Enc>
std::uint32_t StringBase<E, Enc>::copyOut(E* destination, std::uint32_t max,
                                          std::uint32_t pos) const {
    if (pos > size()) {
        detail::throwStringOffsetOutOfRange(detail::kCopyOutOffsetLine);
    }
    const std::uint32_t m = std::min(max, size() - pos);
    detail::moveElements(destination, begin_ + pos, m);
    return m;
}

// Moves the elements from `from` to the end, terminator included, to `to` (one overlapping
// move) and sets end_ to match. The block must already hold the result.
template <class E, class Enc>
void StringBase<E, Enc>::moveTail(std::uint32_t from, std::uint32_t to) noexcept {
    const std::uint32_t tail = size() - from;
    detail::moveElements(begin_ + to, begin_ + from, tail + 1);
    end_ = begin_ + to + tail;
}

// The reuse rule for content kept in place, on a block that already holds it: shrink a block
// more than twice the size (doubling modulo 2^32, as prepareAssign) to an exact fit. The new
// block is smaller than the old one, so its size computation cannot overflow.
template <class E, class Enc>
void StringBase<E, Enc>::releaseSpare() noexcept {
    const std::uint32_t n = size();
    const std::uint32_t cap = capacity();
    if (cap <= n * 2u) {
        return;
    }
    E* const block = static_cast<E*>(tryReallocate(begin_, blockBytes(n)));
    if (block != nullptr) {
        adoptBlock(block, n, n);
    }
}

// replace once the offsets passed: k elements at pos become the m elements at piece, which
// lie outside this string's block.
template <class E, class Enc>
auto StringBase<E, Enc>::replaceChecked(std::uint32_t pos, std::uint32_t k, const E* piece,
                                        std::uint32_t m) -> StringBase& {
    const std::uint32_t length = size();
    if (length - k >= 0xFFFFFFFFu - m) {
        detail::throwStringTooLarge();
    }
    const std::uint32_t newLength = length - k + m;
    if (m > k) {
        // May reallocate (and so throw) before anything moves.
        prepareAssign(newLength);
        moveTail(pos + k, pos + m);
    } else if (m < k) {
        moveTail(pos + k, pos + m);
        releaseSpare();
    }
    detail::copyElements(begin_ + pos, piece, m);
    return *this;
}

} // namespace vyn::qor
