#include "qor/AutoBuffer.h"

#include "qor/Exception.h"
#include "qor/Memory.h"
#include "qor/SafeInteger.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>

namespace vyn::qor {

namespace {

constexpr char kFile[] = "qor/AutoBuffer";
constexpr std::int32_t kLineRingTooSmallForRecord = 508;
constexpr std::int32_t kLineRingTooSmallForAnnouncedRecord = 551;
constexpr std::int32_t kLineRingTooSmallForLength = 583;
constexpr std::uint32_t kLengthFieldSize = 4;

// The plain-range record functions throw without a location.
[[noreturn]] void throwRangeTooSmallToWrite() {
    throw exception::BufferOverflow();
}
[[noreturn]] void throwRangeTooShortToRead() {
    throw exception::DeserializationError();
}
[[noreturn]] void throwRingOverflow() {
    exception::throwAt(exception::BufferOverflow(), kLineRingTooSmallForRecord, kFile);
}
[[noreturn]] void throwRingTooShort(std::int32_t line) {
    exception::throwAt(exception::DeserializationError(), line, kFile);
}

// Free room in [cursor, limit), 0 when the cursor lies beyond the limit.
[[nodiscard]] std::size_t room(const unsigned char* cursor, const unsigned char* limit) noexcept {
    return std::less<const unsigned char*>()(cursor, limit)
               ? static_cast<std::size_t>(limit - cursor)
               : 0;
}

// Whether `n` content bytes and their length field fit in `available` bytes.
[[nodiscard]] bool recordFits(std::size_t available, std::uint32_t n) noexcept {
    return available >= kLengthFieldSize && available - kLengthFieldSize >= n;
}

[[nodiscard]] bool insideRing(const unsigned char* ringStart, const unsigned char* ringEnd,
                              const unsigned char* cursor) noexcept {
    const std::less<const unsigned char*> before;
    return !before(cursor, ringStart) && before(cursor, ringEnd);
}

void copyBytes(unsigned char* to, const unsigned char* from, std::size_t n) noexcept {
    if (n != 0) {
        std::memmove(to, from, n);
    }
}

} // namespace

int compareBytes(ByteView a, ByteView b) noexcept {
    const std::uint32_t common = a.size < b.size ? a.size : b.size;
    const int order = common == 0 ? 0 : std::memcmp(a.data, b.data, common);
    if (order != 0) {
        return order < 0 ? -1 : 1;
    }
    if (a.size == b.size) {
        return 0;
    }
    return a.size < b.size ? -1 : 1;
}

void copyReversed(std::uint32_t n, void* destination, const void* source,
                  DestinationOrdered) noexcept {
    auto* to = static_cast<unsigned char*>(destination);
    const auto* from = static_cast<const unsigned char*>(source);
    for (std::uint32_t i = 0; i < n; ++i) {
        to[i] = from[n - 1 - i];
    }
}

void copyReversed(std::uint32_t n, void* destination, const void* source, SourceOrdered) noexcept {
    auto* to = static_cast<unsigned char*>(destination);
    const auto* from = static_cast<const unsigned char*>(source);
    for (std::uint32_t i = 0; i < n; ++i) {
        to[n - 1 - i] = from[i];
    }
}

namespace {

// Frees a block's storage and the block; what the last reference and a failed copy both do.
struct BlockDeleter {
    template <class Block>
    void operator()(Block* block) const noexcept {
        freeMemory(block->data);
        block->~Block();
        freeMemory(block);
    }
};

template <class Block>
[[nodiscard]] std::unique_ptr<Block, BlockDeleter> newBlock() {
    return std::unique_ptr<Block, BlockDeleter>(new (allocateOrThrow(sizeof(Block))) Block());
}

// Storage for `capacity` (> 0) bytes; a buffer with no content has none.
template <class Block>
void allocateStorage(Block& block, std::uint32_t capacity) {
    block.data = static_cast<unsigned char*>(allocateOrThrow(capacity));
    block.capacity = capacity;
    block.end = block.data;
}

} // namespace

AutoBuffer::AutoBuffer(std::uint32_t capacity) {
    auto block = newBlock<SharedBlock>();
    if (capacity != 0) {
        allocateStorage(*block, capacity);
    }
    block_ = block.release();
}

AutoBuffer::AutoBuffer(const void* bytes, std::uint32_t n) {
    append(bytes, n);
}

AutoBuffer::AutoBuffer(ByteView view) : AutoBuffer(view.data, view.size) {}

AutoBuffer::AutoBuffer(const AutoBuffer& other) noexcept : block_(other.block_) {
    if (block_ != nullptr) {
        block_->refCount.increment();
    }
}

AutoBuffer::AutoBuffer(AutoBuffer&& other) noexcept : block_(other.block_) {
    other.block_ = nullptr;
}

AutoBuffer& AutoBuffer::operator=(const AutoBuffer& other) noexcept {
    if (block_ != other.block_) {
        AutoBuffer shared(other);
        swap(shared);
    }
    return *this;
}

AutoBuffer& AutoBuffer::operator=(AutoBuffer&& other) noexcept {
    if (this != &other) {
        release();
        swap(other);
    }
    return *this;
}

AutoBuffer::~AutoBuffer() {
    release();
}

void AutoBuffer::swap(AutoBuffer& other) noexcept {
    SharedBlock* const mine = block_;
    block_ = other.block_;
    other.block_ = mine;
}

std::uint32_t AutoBuffer::serializedSize() const {
    return (SafeInteger(size()) + kLengthFieldSize).value();
}

void AutoBuffer::dropReference(SharedBlock* block) noexcept {
    if (block->refCount.decrement() == 0) {
        BlockDeleter()(block);
    }
}

void AutoBuffer::release() noexcept {
    if (block_ != nullptr) {
        dropReference(block_);
        block_ = nullptr;
    }
}

void AutoBuffer::makeUnique() {
    if (block_ == nullptr) {
        block_ = newBlock<SharedBlock>().release();
        return;
    }
    if (block_->refCount == 1) {
        return;
    }
    const std::uint32_t n = size();
    auto copy = newBlock<SharedBlock>();
    if (n != 0) {
        allocateStorage(*copy, n);
        std::memcpy(copy->data, block_->data, n);
        copy->end = copy->data + n;
    }
    SharedBlock* const shared = block_;
    block_ = copy.release();
    // The other owners may have let go meanwhile; then this was the last reference.
    dropReference(shared);
}

void AutoBuffer::reserveExact(std::uint32_t capacity) {
    if (block_->capacity >= capacity) {
        return;
    }
    const std::uint32_t n = size();
    void* moved = reallocateOrThrow(block_->data, capacity);
    block_->data = static_cast<unsigned char*>(moved);
    block_->capacity = capacity;
    block_->end = block_->data + n;
}

void AutoBuffer::growFor(std::uint32_t needed) {
    if (block_->capacity < needed) {
        reserveExact(growthCapacity(needed));
    }
}

std::uint32_t AutoBuffer::growthCapacity(std::uint32_t needed) noexcept {
    std::uint32_t extra = needed / 10;
    if (extra < 128) {
        extra = 128;
    }
    return extra > ~needed ? needed : (SafeInteger(needed) + extra).value();
}

// On addresses rather than pointers: the caller's range need not be part of any array this
// buffer knows, and its end must not be formed when n is beyond it.
bool AutoBuffer::overlapsStorage(const void* bytes, std::uint32_t n) const noexcept {
    if (n == 0 || block_ == nullptr || block_->data == nullptr) {
        return false;
    }
    const auto first = reinterpret_cast<std::uintptr_t>(bytes);
    const auto start = reinterpret_cast<std::uintptr_t>(block_->data);
    return first >= start ? first - start < block_->capacity : start - first < n;
}

void AutoBuffer::reserve(std::uint32_t capacity) {
    if (capacity == 0 || (block_ != nullptr && block_->capacity >= capacity)) {
        return;
    }
    makeUnique();
    reserveExact(capacity);
}

void AutoBuffer::clear() noexcept {
    if (size() == 0) {
        return;
    }
    if (block_->refCount > 1) {
        release();
    } else {
        block_->end = block_->data;
    }
}

// Growth may move or (when shared) give up the storage, so bytes that lie in it are copied
// out first. The size check comes before that: an overflowing n describes no real range.
void AutoBuffer::appendOrdered(const void* bytes, std::uint32_t n, bool reversed) {
    if (n == 0) {
        return;
    }
    const std::uint32_t needed = (SafeInteger(size()) + n).value();
    if (overlapsStorage(bytes, n)) {
        const AutoBuffer own(bytes, n);
        appendOrdered(own.data(), n, reversed);
        return;
    }
    makeUnique();
    growFor(needed);
    if (reversed) {
        copyReversed(n, block_->end, bytes, destinationOrdered);
    } else {
        std::memcpy(block_->end, bytes, n);
    }
    block_->end += n;
}

void AutoBuffer::appendReversed(const void* bytes, std::uint32_t n) {
    appendOrdered(bytes, n, true);
}

void AutoBuffer::writeAt(std::uint32_t offset, const void* bytes, std::uint32_t n) {
    const std::uint32_t needed = (SafeInteger(offset) + n).value();
    if (overlapsStorage(bytes, n)) {
        const AutoBuffer own(bytes, n);
        writeAt(offset, own.data(), n);
        return;
    }
    makeUnique();
    growFor(needed);
    if (n != 0) {
        std::memcpy(block_->data + offset, bytes, n);
    }
}

void AutoBuffer::extend(std::uint32_t n) {
    makeUnique();
    reserveExact((SafeInteger(size()) + n).value());
    block_->end += n;
}

void AutoBuffer::dropBack(std::uint32_t n) {
    if (block_ == nullptr) {
        return;
    }
    if (block_->refCount > 1) {
        makeUnique();
    }
    const std::uint32_t dropped = n < size() ? n : size();
    block_->end -= dropped;
}

// Built aside and swapped in: a failure leaves this buffer as it was, and the view may point
// into the storage being replaced.
void AutoBuffer::assign(ByteView view) {
    AutoBuffer replacement(view);
    swap(replacement);
}

// reserve, clear and append, so that the capacity follows those rules. Only a shared block
// whose capacity already suffices needs new storage after the clear; that case is built aside
// so that an allocation failure leaves this buffer as it was.
void AutoBuffer::replaceContent(const unsigned char* first, std::uint32_t firstSize,
                                const unsigned char* second, std::uint32_t secondSize) {
    const std::uint32_t n = (SafeInteger(firstSize) + secondSize).value();
    if (overlapsStorage(first, firstSize) || overlapsStorage(second, secondSize)) {
        AutoBuffer own(first, firstSize);
        own.append(second, secondSize);
        replaceContent(own.data(), n, nullptr, 0);
        return;
    }
    reserve(n);
    if (n != 0 && block_ != nullptr && block_->refCount > 1) {
        AutoBuffer replacement;
        replacement.append(first, firstSize);
        replacement.append(second, secondSize);
        swap(replacement);
        return;
    }
    clear();
    append(first, firstSize);
    append(second, secondSize);
}

void AutoBuffer::serialize(unsigned char*& cursor, const unsigned char* limit) const {
    const std::uint32_t n = size();
    // Both checks come first, so that a failure leaves no length field behind in the range.
    if (!recordFits(room(cursor, limit), n)) {
        throwRangeTooSmallToWrite();
    }
    std::memcpy(cursor, &n, kLengthFieldSize);
    copyBytes(cursor + kLengthFieldSize, data(), n);
    cursor += kLengthFieldSize + std::size_t{n};
}

std::uint32_t AutoBuffer::deserialize(const unsigned char*& cursor, const unsigned char* limit) {
    const std::size_t available = room(cursor, limit);
    if (available < kLengthFieldSize) {
        throwRangeTooShortToRead();
    }
    std::uint32_t n = 0;
    std::memcpy(&n, cursor, kLengthFieldSize);
    if (!recordFits(available, n)) {
        throwRangeTooShortToRead();
    }
    replaceContent(cursor + kLengthFieldSize, n, nullptr, 0);
    cursor += kLengthFieldSize + std::size_t{n};
    return n;
}

unsigned char* writeLengthToRing(const AutoBuffer& buffer, unsigned char* ringStart,
                                 unsigned char* ringEnd, unsigned char* cursor) {
    if (!insideRing(ringStart, ringEnd, cursor)) {
        throwRingOverflow();
    }
    std::uint32_t n = buffer.size();
    for (std::uint32_t i = 0; i < kLengthFieldSize; ++i) {
        *cursor = static_cast<unsigned char>(n & 0xFFu);
        n >>= 8;
        ringAdvance(ringStart, ringEnd, cursor);
    }
    return cursor;
}

std::uint32_t readLengthFromRing(const unsigned char* ringStart, const unsigned char* ringEnd,
                                 const unsigned char*& cursor) {
    if (room(ringStart, ringEnd) < kLengthFieldSize || !insideRing(ringStart, ringEnd, cursor)) {
        throwRingTooShort(kLineRingTooSmallForLength);
    }
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < kLengthFieldSize; ++i) {
        n |= std::uint32_t{*cursor} << (8 * i);
        ringAdvance(ringStart, ringEnd, cursor);
    }
    return n;
}

void AutoBuffer::serializeToRing(unsigned char* ringStart, unsigned char* ringEnd,
                                 unsigned char*& cursor) const {
    const std::uint32_t n = size();
    if (!recordFits(room(ringStart, ringEnd), n) || !insideRing(ringStart, ringEnd, cursor)) {
        throwRingOverflow();
    }
    if (recordFits(room(cursor, ringEnd), n)) {
        serialize(cursor, ringEnd);
        if (cursor == ringEnd) {
            cursor = ringStart;
        }
        return;
    }
    cursor = writeLengthToRing(*this, ringStart, ringEnd, cursor);
    const std::size_t tail = room(cursor, ringEnd);
    if (tail < n) {
        copyBytes(cursor, data(), tail);
        copyBytes(ringStart, data() + tail, n - tail);
        cursor = ringStart + (n - tail);
        return;
    }
    copyBytes(cursor, data(), n);
    cursor += n;
    if (cursor == ringEnd) {
        cursor = ringStart;
    }
}

std::uint32_t AutoBuffer::deserializeFromRing(const unsigned char* ringStart,
                                              const unsigned char* ringEnd,
                                              const unsigned char*& cursor) {
    const std::uint32_t n = readLengthFromRing(ringStart, ringEnd, cursor);
    if (!recordFits(room(ringStart, ringEnd), n)) {
        throwRingTooShort(kLineRingTooSmallForAnnouncedRecord);
    }
    const std::size_t tail = room(cursor, ringEnd);
    if (n > tail) {
        const auto first = static_cast<std::uint32_t>(tail);
        replaceContent(cursor, first, ringStart, n - first);
        cursor = ringStart + (n - first);
        return n;
    }
    replaceContent(cursor, n, nullptr, 0);
    cursor += n;
    if (cursor == ringEnd) {
        cursor = ringStart;
    }
    return n;
}

} // namespace vyn::qor
