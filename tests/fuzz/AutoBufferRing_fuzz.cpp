// Reads arbitrary bytes as a ring holding AutoBuffer records. The first input byte chooses the
// cursor, the rest is the ring, in a heap block of exactly its size, so any access beyond it is
// an AddressSanitizer error. Records are read around the ring (several times round) and
// checked against a plain model of the format: N least significant byte first, then N bytes,
// each position taken modulo the ring size. Each record read is written back into a fresh
// ring at the same cursor and must reproduce the same bytes there, touching nothing else.
// Only the DeserializationError refusals the ring reader declares may be thrown; anything else
// escapes and ends the run.
#include "qor/AutoBuffer.h"
#include "qor/Exception.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

using vyn::qor::AutoBuffer;
using vyn::qor::exception::DeserializationError;

namespace {

constexpr char kFile[] = "qor/AutoBuffer";

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

struct Ring {
    const unsigned char* start;
    std::size_t size;

    [[nodiscard]] unsigned char at(std::size_t offset) const { return start[offset % size]; }
};

void checkWriteBack(const AutoBuffer& buffer, const Ring& ring, std::size_t offset) {
    const auto fresh = std::make_unique<unsigned char[]>(ring.size);
    std::memset(fresh.get(), 0xEE, ring.size);
    unsigned char* cursor = fresh.get() + offset;
    buffer.serializeToRing(fresh.get(), fresh.get() + ring.size, cursor);
    const std::size_t record = std::size_t{buffer.size()} + 4;
    require(cursor == fresh.get() + (offset + record) % ring.size);
    for (std::size_t i = 0; i < ring.size; ++i) {
        const std::size_t distance = (i + ring.size - offset) % ring.size;
        require(fresh[i] == (distance < record ? ring.at(i) : 0xEE));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t ringSize = size - 1;
    const auto storage = std::make_unique<unsigned char[]>(ringSize);
    if (ringSize != 0) {
        std::memcpy(storage.get(), data + 1, ringSize);
    }
    const Ring ring{storage.get(), ringSize};
    std::size_t offset = ringSize == 0 ? 0 : data[0] % ringSize;
    const unsigned char* cursor = storage.get() + offset;
    AutoBuffer buffer;
    for (int record = 0; record < 64; ++record) {
        try {
            const std::uint32_t n =
                buffer.deserializeFromRing(storage.get(), storage.get() + ringSize, cursor);
            require(ringSize >= 4 && n <= ringSize - 4);
            const std::uint32_t announced =
                std::uint32_t{ring.at(offset)} | std::uint32_t{ring.at(offset + 1)} << 8 |
                std::uint32_t{ring.at(offset + 2)} << 16 | std::uint32_t{ring.at(offset + 3)} << 24;
            require(n == announced && buffer.size() == n);
            for (std::uint32_t i = 0; i < n; ++i) {
                require(buffer.data()[i] == ring.at(offset + 4 + i));
            }
            checkWriteBack(buffer, ring, offset);
            offset = (offset + 4 + n) % ringSize;
            require(cursor == storage.get() + offset);
        } catch (const DeserializationError& error) {
            require(std::strcmp(error.file(), kFile) == 0);
            if (error.line() == 583) {
                require(ringSize < 4 && cursor == storage.get() + offset);
            } else {
                require(error.line() == 551 && ringSize >= 4);
                require(cursor == storage.get() + (offset + 4) % ringSize);
            }
            break;
        }
    }
    return 0;
}
