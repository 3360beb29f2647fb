// A growable array of WString objects: the result of file finding.
//
// Three pointers {begin, end, limit} over storage from the allocation wrappers; all three are
// null while nothing was ever stored. The list owns complete WString elements and copies them
// on copy. Growth goes 0, 1, 3, 7, 15, ... (2 x capacity + 1); storage is sized through
// SafeInteger, so a capacity whose byte count does not fit 32 bits throws exception::OutOfRange
// (line 163 of "qor/SafeInteger") before anything changes, and an exhausted heap throws
// std::bad_alloc. Every operation that throws leaves the list as it was.
#pragma once

#include "qor/StringBase.h"

#include <cstdint>

namespace vyn::qor::osdep {

class WStringList {
public:
    WStringList() noexcept = default;
    // Storage for exactly other's count.
    WStringList(const WStringList& other);
    WStringList(WStringList&& other) noexcept;
    WStringList& operator=(const WStringList& other);
    WStringList& operator=(WStringList&& other) noexcept;
    ~WStringList();

    // Makes room for `capacity` elements in all (nothing when there is that much already),
    // so that appends up to it do not move the elements.
    void reserve(std::uint32_t capacity);
    // Appends a copy of `text`, which may be one of the list's own elements.
    void pushBack(const WString& text);
    // Appends `count` copies of `element` and returns the new last element, to be written in
    // place: a string built where it is kept is never copied.
    WString& pushBackFilled(std::uint32_t count, wchar_t element);
    // Removes the last element; the list must not be empty.
    void popBack() noexcept;
    void swap(WStringList& other) noexcept;

    [[nodiscard]] std::uint32_t size() const noexcept { return count(begin_, end_); }
    [[nodiscard]] std::uint32_t capacity() const noexcept { return count(begin_, limit_); }
    [[nodiscard]] bool isEmpty() const noexcept { return begin_ == end_; }
    // `index` < size() is the caller's obligation.
    [[nodiscard]] const WString& operator[](std::uint32_t index) const noexcept {
        return begin_[index];
    }
    [[nodiscard]] const WString* begin() const noexcept { return begin_; }
    [[nodiscard]] const WString* end() const noexcept { return end_; }

private:
    [[nodiscard]] static std::uint32_t count(const WString* first, const WString* last) noexcept {
        return static_cast<std::uint32_t>(last - first);
    }
    // Storage for `capacity` elements holding copies of [first, last) and then, when `extra`
    // is not null, a copy of *extra.
    void rebuild(std::uint32_t capacity, const WString* first, const WString* last,
                 const WString* extra);
    void release() noexcept;
    // The capacity after growth: 2 x capacity + 1, exception::OutOfRange beyond 32 bits.
    [[nodiscard]] std::uint32_t grownCapacity() const;

    WString* begin_ = nullptr;
    WString* end_ = nullptr;
    WString* limit_ = nullptr;
};

} // namespace vyn::qor::osdep
