// A growable byte buffer whose copies share one heap block until one of them changes, and
// its own length-prefixed record format, written to byte ranges and to circular regions.
//
// Copying or assigning a buffer costs one atomic increment; the first change through a copy
// gives that copy a block of its own, so a change through one copy never shows in another.
// Copies of one buffer may live in different threads; one AutoBuffer object is used by one
// thread at a time.
//
// Failure: a size or offset sum above 0xFFFFFFFF throws exception::OutOfRange (line 125 of
// "qor/SafeInteger") before anything changes; an exhausted heap throws std::bad_alloc and
// leaves the buffer's block, storage, capacity and content as they were. The record readers
// and writers throw exception::DeserializationError and exception::BufferOverflow as each
// declaration says. No operation allocates 0 bytes: a buffer with no content has no storage.
//
// Record format: N (4 bytes, unsigned, least significant first on the little-endian targets
// the library runs on), then the N content bytes. A buffer without a block is written as N = 0.
#pragma once

#include "qor/osdep/AtomicInt32.h"

#include <cstdint>
#include <cstring>

namespace vyn::qor {

// A non-owning view of `size` bytes at `data`. `data` may be null when `size` is 0.
struct ByteView {
    const unsigned char* data = nullptr;
    std::uint32_t size = 0;
};

// -1, 0 or 1: the first differing byte decides (compared as unsigned), then the shorter view
// is the smaller.
[[nodiscard]] int compareBytes(ByteView a, ByteView b) noexcept;

// Byte reversal, destination[i] = source[n - 1 - i]. The two forms differ only in the order
// they visit the bytes (which matters only for overlapping ranges, which callers never pass):
// the destination-ordered form fills destination[0], destination[1], ...; the source-ordered
// form reads source[0], source[1], ...
struct DestinationOrdered {};
struct SourceOrdered {};
inline constexpr DestinationOrdered destinationOrdered{};
inline constexpr SourceOrdered sourceOrdered{};
void copyReversed(std::uint32_t n, void* destination, const void* source,
                  DestinationOrdered) noexcept;
void copyReversed(std::uint32_t n, void* destination, const void* source, SourceOrdered) noexcept;

// Layout, with the sizes on the 32-bit ARM target (x86-64 in brackets):
//
//   AutoBuffer: 4 [8] bytes         SharedBlock: 16 [32] bytes, from allocateOrThrow
//   +----------+                    +-------------------------+
//   | block_ --+------------------->| refCount  AtomicInt32   |  AutoBuffers pointing here
//   +----------+  null: empty,      | data      byte*   ------+--> storage: `capacity` bytes
//                 no storage        | capacity  uint32        |    from allocateOrThrow
//                                   | end       byte*         |    [data, end) is the content
//                                   +-------------------------+
//
// data <= end <= data + capacity; data is null exactly when capacity is 0. The block and its
// storage both come from the allocation wrappers, so one fault hook and one failure (bad_alloc)
// cover every allocation the buffer makes; the block is built there with placement new.
class AutoBuffer {
public:
    // Empty, without a block.
    AutoBuffer() noexcept = default;
    // A block of its own with exactly `capacity` bytes of storage (none for 0); size 0.
    // Throws std::bad_alloc.
    explicit AutoBuffer(std::uint32_t capacity);
    // A copy of the bytes, as append gives it. Throws std::bad_alloc.
    AutoBuffer(const void* bytes, std::uint32_t n);
    explicit AutoBuffer(ByteView view);
    // Shares the other buffer's block.
    AutoBuffer(const AutoBuffer& other) noexcept;
    // Takes the other buffer's block; the other is left without one.
    AutoBuffer(AutoBuffer&& other) noexcept;
    // Nothing when both already share one block (itself included).
    AutoBuffer& operator=(const AutoBuffer& other) noexcept;
    AutoBuffer& operator=(AutoBuffer&& other) noexcept;
    ~AutoBuffer();

    void swap(AutoBuffer& other) noexcept;

    // None of the accessors unshares. Writing through data() is allowed only right after an
    // operation that made the block unique (extend, reserve beyond the capacity, writeAt).
    [[nodiscard]] unsigned char* data() noexcept { return block_ ? block_->data : nullptr; }
    [[nodiscard]] const unsigned char* data() const noexcept {
        return block_ ? block_->data : nullptr;
    }
    [[nodiscard]] std::uint32_t size() const noexcept {
        return block_ ? static_cast<std::uint32_t>(block_->end - block_->data) : 0;
    }
    [[nodiscard]] std::uint32_t capacity() const noexcept { return block_ ? block_->capacity : 0; }
    // size() + 4; throws exception::OutOfRange (line 125) for a size above 0xFFFFFFFB.
    [[nodiscard]] std::uint32_t serializedSize() const;
    [[nodiscard]] ByteView view() const noexcept { return {data(), size()}; }

    // Gives up this buffer's reference; the last one frees the block and its storage.
    void release() noexcept;
    // Makes room for `capacity` bytes, exactly. Nothing for 0 or when the capacity already
    // suffices, even while shared. Throws std::bad_alloc.
    void reserve(std::uint32_t capacity);
    // Empties the buffer without unsharing: a shared buffer holding bytes lets go of its block,
    // a unique one keeps its storage; an empty buffer stays as it is, shared or not.
    void clear() noexcept;
    // Appends n bytes (nothing at all for n = 0), growing by growthCapacity when needed. The
    // bytes may lie in this buffer's own storage. Throws exception::OutOfRange (line 125),
    // std::bad_alloc.
    void append(const void* bytes, std::uint32_t n) {
        if (n != 0 && block_ != nullptr && n <= block_->capacity - size() &&
            block_->refCount == 1) {
            std::memmove(block_->end, bytes, n);
            block_->end += n;
            return;
        }
        appendOrdered(bytes, n, false);
    }
    void append(ByteView view) { append(view.data, view.size); }
    // As append, with the n bytes in reverse order.
    void appendReversed(const void* bytes, std::uint32_t n);
    // Copies n bytes to offset `offset` of the storage, growing by growthCapacity when offset
    // + n exceeds the capacity; the size stays (bytes beyond it lie in reserved storage, and a
    // gap between the size and the offset stays uninitialised). Unshares also for n = 0.
    // Throws exception::OutOfRange (line 125), std::bad_alloc.
    void writeAt(std::uint32_t offset, const void* bytes, std::uint32_t n);
    // Grows the size by n uninitialised bytes, reserving exactly what that needs.
    // Throws exception::OutOfRange (line 125), std::bad_alloc.
    void extend(std::uint32_t n);
    // Drops the last n bytes; an n above the size empties the buffer. Unshares (and so may
    // throw std::bad_alloc) only when the block is shared.
    void dropBack(std::uint32_t n);
    // Replaces the content by the view's bytes, which may lie in this buffer's own storage.
    // Throws exception::OutOfRange, std::bad_alloc, and then leaves the buffer as it was.
    void assign(ByteView view);

    // The storage a buffer of `needed` bytes grows to: needed plus a tenth of it, at least 128
    // bytes more, or exactly needed where that sum would exceed 0xFFFFFFFF.
    [[nodiscard]] static std::uint32_t growthCapacity(std::uint32_t needed) noexcept;

    // Writes the record into [cursor, limit) and advances cursor by size() + 4. When the range
    // is too small (or cursor > limit) throws exception::BufferOverflow without a location and
    // writes nothing.
    void serialize(unsigned char*& cursor, const unsigned char* limit) const;
    // Reads one record from [cursor, limit) into this buffer, advances cursor past it and
    // returns N. When the range ends before the length field or the content (or cursor >
    // limit) throws exception::DeserializationError without a location; neither the buffer nor
    // cursor changes. Throws std::bad_alloc, leaving both as they were.
    std::uint32_t deserialize(const unsigned char*& cursor, const unsigned char* limit);

    // The circular forms. The ring is [ringStart, ringEnd) and the cursor must lie inside it;
    // bytes are stored at the cursor, which then moves on and wraps from ringEnd to ringStart.
    //
    // Writes the record at the cursor. Throws exception::BufferOverflow (line 508 of
    // "qor/AutoBuffer"), writing nothing, when the ring is smaller than the record or the cursor is
    // outside it.
    void serializeToRing(unsigned char* ringStart, unsigned char* ringEnd,
                         unsigned char*& cursor) const;
    // Reads a record at the cursor and returns N. Throws exception::DeserializationError: line 583
    // of "qor/AutoBuffer" when the ring is smaller than 4 bytes or the cursor is outside it
    // (nothing changed); line 551 when the ring is smaller than the announced record, and then
    // the cursor has already moved past the length field (the buffer is unchanged). Throws
    // std::bad_alloc, leaving the buffer and the cursor as they were.
    std::uint32_t deserializeFromRing(const unsigned char* ringStart, const unsigned char* ringEnd,
                                      const unsigned char*& cursor);

    friend bool operator==(const AutoBuffer& a, const AutoBuffer& b) noexcept {
        return compareBytes(a.view(), b.view()) == 0;
    }
    friend bool operator!=(const AutoBuffer& a, const AutoBuffer& b) noexcept { return !(a == b); }
    friend bool operator<(const AutoBuffer& a, const AutoBuffer& b) noexcept {
        return compareBytes(a.view(), b.view()) < 0;
    }

private:
    struct SharedBlock {
        SharedBlock() noexcept : refCount(1) {}
        osdep::AtomicInt32 refCount;
        unsigned char* data = nullptr;
        std::uint32_t capacity = 0;
        unsigned char* end = nullptr;
    };

    // append (the path that may grow or unshare) and appendReversed.
    void appendOrdered(const void* bytes, std::uint32_t n, bool reversed);
    // Gives up one reference to `block`; the last one frees it with its storage.
    static void dropReference(SharedBlock* block) noexcept;
    // Gives this buffer a block that no other buffer shares: the one place a shared block is
    // copied (exactly the content's size, no storage for an empty content). Throws
    // std::bad_alloc and then still points to the shared block.
    void makeUnique();
    // On a unique block: storage of at least `capacity` bytes, exactly that when it grows.
    void reserveExact(std::uint32_t capacity);
    // On a unique block: storage for `needed` bytes, grown by growthCapacity when short.
    void growFor(std::uint32_t needed);
    // makeUnique, then reserveExact(needed) or growFor(needed). A new block, or the private
    // copy of a shared one, is adopted only together with its storage: a failure leaves this
    // buffer as it was.
    void makeUniqueFor(std::uint32_t needed, bool exact);
    [[nodiscard]] bool overlapsStorage(const void* bytes, std::uint32_t n) const noexcept;
    // The content of the ring reader: the first and second piece, replaced as one step.
    void replaceContent(const unsigned char* first, std::uint32_t firstSize,
                        const unsigned char* second, std::uint32_t secondSize);

    SharedBlock* block_ = nullptr;
};

// Moves a ring cursor one byte on, back to ringStart when it reaches ringEnd.
template <class Byte>
void ringAdvance(Byte* ringStart, Byte* ringEnd, Byte*& cursor) noexcept {
    ++cursor;
    if (cursor == ringEnd) {
        cursor = ringStart;
    }
}

// Writes the buffer's size as 4 bytes, least significant first, one ringAdvance after each;
// returns the cursor. Throws exception::BufferOverflow (line 508) when the cursor is outside the
// ring.
unsigned char* writeLengthToRing(const AutoBuffer& buffer, unsigned char* ringStart,
                                 unsigned char* ringEnd, unsigned char* cursor);
// Reads 4 bytes, least significant first, advancing the cursor past them, and returns their
// value. Throws exception::DeserializationError (line 583) when the ring is smaller than 4 bytes or
// the cursor is outside it.
std::uint32_t readLengthFromRing(const unsigned char* ringStart, const unsigned char* ringEnd,
                                 const unsigned char*& cursor);

} // namespace vyn::qor
