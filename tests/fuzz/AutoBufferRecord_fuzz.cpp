// Reads arbitrary bytes as a sequence of AutoBuffer records. The input lies in a heap block of
// exactly its size, so any read beyond it is an AddressSanitizer error. Every record read must
// hold exactly the bytes that follow its length field and must write back as the same bytes;
// a range that ends too early must be refused with DeserializationError, a range too small to
// write into with BufferOverflow, both leaving everything unchanged. Any other exception
// escapes and ends the run.
#include "qor/AutoBuffer.h"
#include "qor/Exception.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

using vyn::qor::AutoBuffer;
using vyn::qor::exception::BufferOverflow;
using vyn::qor::exception::DeserializationError;

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::uint32_t lengthAt(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

// A record that reads must serialize back into exactly its own bytes; one byte less of room
// must be refused without a byte written.
void checkWriteBack(const AutoBuffer& buffer, const unsigned char* record) {
    const std::size_t size = buffer.serializedSize();
    const auto range = std::make_unique<unsigned char[]>(size);
    unsigned char* cursor = range.get();
    buffer.serialize(cursor, range.get() + size);
    require(cursor == range.get() + size);
    require(std::memcmp(range.get(), record, size) == 0);

    const auto small = std::make_unique<unsigned char[]>(size - 1);
    std::memset(small.get(), 0xEE, size - 1);
    unsigned char* smallCursor = small.get();
    try {
        buffer.serialize(smallCursor, small.get() + size - 1);
        require(false);
    } catch (const BufferOverflow& error) {
        require(error.line() == 0 && error.file() == nullptr);
    }
    require(smallCursor == small.get());
    for (std::size_t i = 0; i + 1 < size; ++i) {
        require(small[i] == 0xEE);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = std::make_unique<unsigned char[]>(size);
    if (size != 0) {
        std::memcpy(input.get(), data, size);
    }
    const unsigned char* const limit = input.get() + size;
    const unsigned char* cursor = input.get();
    const std::uint32_t kept = size < 3 ? static_cast<std::uint32_t>(size) : 3;
    AutoBuffer buffer(cursor, kept);
    const AutoBuffer earlier = buffer; // shares the block the reads replace
    for (;;) {
        const std::size_t left = static_cast<std::size_t>(limit - cursor);
        const unsigned char* const start = cursor;
        try {
            const std::uint32_t n = buffer.deserialize(cursor, limit);
            require(left >= 4 && n == lengthAt(start) && n <= left - 4);
            require(cursor == start + 4 + n);
            require(buffer.size() == n);
            require(n == 0 || std::memcmp(buffer.data(), start + 4, n) == 0);
            checkWriteBack(buffer, start);
        } catch (const DeserializationError& error) {
            require(error.line() == 0 && error.file() == nullptr);
            require(cursor == start);
            require(left < 4 || lengthAt(start) > left - 4);
            break;
        }
    }
    require(earlier.size() == kept && (kept == 0 || std::memcmp(earlier.data(), data, kept) == 0));
    return 0;
}
