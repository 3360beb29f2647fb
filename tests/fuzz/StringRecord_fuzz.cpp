// Feeds arbitrary bytes to the record readers of all four string kinds. A reader may only
// accept the record, or reject it with DeserializationError, InvalidSequence or std::bad_alloc;
// any other exception escapes and ends the run. BufferOverflow is among those: the WString
// reader sizes its block from the validated UTF-8, so decoding into it never runs out of room.
// A rejection must leave the cursor and the string as they were. An accepted record must have
// moved the cursor by exactly 4 + its length field, and writing the string back must give
// exactly the bytes consumed: the narrow layouts copy bytes, and the UTF-8 decoder accepts only
// shortest forms, which the encoder reproduces.
#include "qor/Exception.h"
#include "qor/StringBase.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

using namespace vyn::qor;

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

template <class S>
S previousContent(std::uint32_t capacity) {
    using E = typename S::Element;
    const E text[] = {E('p'), E(0), E('v')};
    S s(text, 3);
    s.reserve(capacity);
    return s;
}

// Block, capacity and content.
template <class S>
bool sameState(const S& s, const S& copy, const typename S::Element* data, std::uint32_t capacity) {
    return s.data() == data && s.capacity() == capacity && s.size() == copy.size() &&
           std::equal(s.begin(), s.end(), copy.begin());
}

template <class S>
void checkReader(const std::uint8_t* first, const std::uint8_t* last,
                 std::uint32_t initialCapacity) {
    S s = previousContent<S>(initialCapacity);
    const std::uint32_t capacity = s.capacity();
    const S copy(s);
    const typename S::Element* const data = s.data();
    const std::uint8_t* cursor = first;
    bool rejected = true;
    try {
        s.deserialize(cursor, last);
        rejected = false;
    } catch (const exception::DeserializationError&) {
    } catch (const exception::InvalidSequence&) {
    } catch (const std::bad_alloc&) {
    }
    if (rejected) {
        require(cursor == first);
        require(sameState(s, copy, data, capacity));
        return;
    }
    std::uint32_t length = 0;
    std::memcpy(&length, first, sizeof length);
    const auto consumed = static_cast<std::size_t>(cursor - first);
    require(consumed == std::size_t{4} + length && cursor <= last);
    require(s.data()[s.size()] == typename S::Element(0));

    require(s.serializedSize() == consumed);
    const std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[consumed]);
    std::uint8_t* writer = out.get();
    s.serialize(writer, out.get() + consumed);
    require(writer == out.get() + consumed);
    require(std::memcmp(out.get(), first, consumed) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input is copied so that it lies in a block of exactly its size.
    const std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size == 0 ? 1 : size]);
    if (size > 0) {
        std::memcpy(copy.get(), data, size);
    }
    const std::uint8_t* first = copy.get();
    const std::uint8_t* last = first + size;
    // The string read into starts with a capacity taken from the input, so that both the
    // reused and the reallocated block are exercised.
    const std::uint32_t capacity = size == 0 ? 0u : data[size - 1];
    checkReader<Utf8String>(first, last, capacity);
    checkReader<String>(first, last, capacity);
    checkReader<AsciiString>(first, last, capacity);
    checkReader<WString>(first, last, capacity);
    return 0;
}
