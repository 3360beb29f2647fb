#include "qor/osdep/WStringList.h"

#include "qor/Memory.h"
#include "qor/SafeInteger.h"

#include <new>
#include <utility>

namespace vyn::qor::osdep {

namespace {

// Owns raw storage and the elements constructed in it so far, so that a copy that throws
// half-way leaves nothing behind.
class Storage {
public:
    explicit Storage(std::uint32_t capacity)
        : begin_(capacity == 0
                     ? nullptr
                     : static_cast<WString*>(allocateOrThrow(
                           (SafeInteger(capacity) * static_cast<std::uint32_t>(sizeof(WString)))
                               .value()))),
          end_(begin_), limit_(begin_ + capacity) {}
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    ~Storage() {
        for (WString* p = begin_; p != end_; ++p) {
            p->~WString();
        }
        freeMemory(begin_);
    }

    void append(const WString& text) {
        ::new (static_cast<void*>(end_)) WString(text);
        ++end_;
    }
    // Hands the storage and its elements over; the object is empty afterwards.
    void release(WString*& begin, WString*& end, WString*& limit) noexcept {
        begin = std::exchange(begin_, nullptr);
        end = std::exchange(end_, nullptr);
        limit = std::exchange(limit_, nullptr);
    }

private:
    WString* begin_;
    WString* end_;
    WString* limit_;
};

} // namespace

WStringList::WStringList(const WStringList& other) {
    rebuild(other.size(), other.begin_, other.end_, nullptr);
}

WStringList::WStringList(WStringList&& other) noexcept {
    swap(other);
}

WStringList& WStringList::operator=(const WStringList& other) {
    if (this != &other) {
        WStringList copy(other);
        swap(copy);
    }
    return *this;
}

WStringList& WStringList::operator=(WStringList&& other) noexcept {
    WStringList taken(std::move(other));
    swap(taken);
    return *this;
}

WStringList::~WStringList() {
    release();
}

void WStringList::pushBack(const WString& text) {
    if (end_ != limit_) {
        ::new (static_cast<void*>(end_)) WString(text);
        ++end_;
        return;
    }
    rebuild(grownCapacity(), begin_, end_, &text);
}

WString& WStringList::pushBackFilled(std::uint32_t count, wchar_t element) {
    if (end_ == limit_) {
        reserve(grownCapacity());
    }
    ::new (static_cast<void*>(end_)) WString(count, element);
    return *end_++;
}

void WStringList::popBack() noexcept {
    --end_;
    end_->~WString();
}

void WStringList::reserve(std::uint32_t capacity) {
    if (capacity > this->capacity()) {
        rebuild(capacity, begin_, end_, nullptr);
    }
}

void WStringList::swap(WStringList& other) noexcept {
    std::swap(begin_, other.begin_);
    std::swap(end_, other.end_);
    std::swap(limit_, other.limit_);
}

void WStringList::rebuild(std::uint32_t capacity, const WString* first, const WString* last,
                          const WString* extra) {
    Storage storage(capacity);
    for (const WString* p = first; p != last; ++p) {
        storage.append(*p);
    }
    if (extra != nullptr) {
        storage.append(*extra);
    }
    // The old elements go only now: `extra` may be one of them.
    release();
    storage.release(begin_, end_, limit_);
}

std::uint32_t WStringList::grownCapacity() const {
    return (SafeInteger(capacity()).doubled() + 1u).value();
}

void WStringList::release() noexcept {
    for (WString* p = begin_; p != end_; ++p) {
        p->~WString();
    }
    freeMemory(begin_);
    begin_ = end_ = limit_ = nullptr;
}

} // namespace vyn::qor::osdep
