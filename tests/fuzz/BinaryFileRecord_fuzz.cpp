// Reads the input as a file of BinaryFile records, once with native and once with swapped
// length fields, until readRecord fails. Each call must match what the bytes say: N + 4 with
// exactly the N content bytes appended and the position after them, or -1 (errno 0 when the
// file ends inside the record, EOVERFLOW for a length above 2147483643, whose N + 4 the signed
// result cannot hold) with the position back at the record's start and the buffer's content as
// it was, its capacity not grown. The file lives in memory (memfd_create) and is opened through
// its /proc/self/fd name, as any path would be.
#include "qor/AutoBuffer.h"
#include "qor/StringBase.h"
#include "qor/osdep/BinaryFile.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace vyn::qor;
using namespace vyn::qor::osdep;

namespace {

constexpr std::uint32_t kLargestRecord = 0x7FFFFFFBu;
constexpr std::uint32_t kLengthFieldSize = 4;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The memory file every input is written to; it lives as long as the process.
class MemoryFile {
public:
    MemoryFile() : fd_(::memfd_create("binary-file-record-fuzz", 0)) { require(fd_ != -1); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    ~MemoryFile() { ::close(fd_); }

    void fill(const std::uint8_t* data, std::size_t size) const {
        require(::ftruncate(fd_, 0) == 0);
        require(size == 0 || ::pwrite(fd_, data, size, 0) == static_cast<ssize_t>(size));
    }

    [[nodiscard]] WString path() const {
        const std::string name = "/proc/self/fd/" + std::to_string(fd_);
        return WString(name.c_str());
    }

private:
    int fd_;
};

std::uint32_t lengthField(const std::uint8_t* field, bool swapByteOrder) {
    std::uint8_t ordered[kLengthFieldSize];
    for (std::uint32_t i = 0; i < kLengthFieldSize; ++i) {
        ordered[i] = field[swapByteOrder ? kLengthFieldSize - 1 - i : i];
    }
    std::uint32_t n = 0;
    std::memcpy(&n, ordered, sizeof n);
    return n;
}

std::vector<std::uint8_t> contentOf(const AutoBuffer& buffer) {
    return std::vector<std::uint8_t>(buffer.data(), buffer.data() + buffer.size());
}

// The record at `position`: its content size, or -1 with the errno readRecord must leave.
std::int64_t expectedRecord(const std::uint8_t* data, std::size_t size, std::size_t position,
                            bool swapByteOrder, int& error) {
    const std::size_t left = size - position;
    error = 0;
    if (left < kLengthFieldSize) {
        return -1;
    }
    const std::uint32_t n = lengthField(data + position, swapByteOrder);
    if (n > kLargestRecord) {
        error = EOVERFLOW;
        return -1;
    }
    return n <= left - kLengthFieldSize ? std::int64_t{n} : -1;
}

// How the buffer that receives the records starts.
enum class Start { withContent, sharingContent, blockless };

// Reads records until one fails, checking each outcome. With Start::sharingContent a second
// owner of the buffer's block is kept, so that growth has to copy it first and must leave the
// copy alone.
void readAll(const WString& path, const std::uint8_t* data, std::size_t size, bool swapByteOrder,
             Start start) {
    BinaryFile file(path, openRead, false);
    const unsigned char previous[] = {'p', 0, 'v'};
    AutoBuffer buffer;
    if (start != Start::blockless) {
        buffer = AutoBuffer(previous, sizeof previous);
    }
    const AutoBuffer shared = start == Start::sharingContent ? buffer : AutoBuffer();
    std::size_t position = 0;
    for (;;) {
        const std::vector<std::uint8_t> before = contentOf(buffer);
        const std::uint32_t capacity = buffer.capacity();
        int error = 0;
        const std::int64_t expected = expectedRecord(data, size, position, swapByteOrder, error);
        errno = -1;
        const std::int32_t result = file.readRecord(buffer, swapByteOrder);
        const std::int32_t now = file.seek(0, SEEK_CUR);
        if (expected == -1) {
            require(result == -1 && errno == error);
            require(now == static_cast<std::int32_t>(position));
            require(contentOf(buffer) == before);
            // A record the file cannot hold is refused before the buffer grows.
            require(buffer.capacity() <= capacity);
            break;
        }
        const auto n = static_cast<std::size_t>(expected);
        require(result == static_cast<std::int32_t>(n + kLengthFieldSize));
        position += n + kLengthFieldSize;
        require(now == static_cast<std::int32_t>(position));
        std::vector<std::uint8_t> after = before;
        after.insert(after.end(), data + position - n, data + position);
        require(contentOf(buffer) == after);
    }
    const std::vector<std::uint8_t> untouched(previous, previous + sizeof previous);
    require(start != Start::sharingContent || contentOf(shared) == untouched);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const MemoryFile memory;
    static const WString path = memory.path();
    memory.fill(data, size);
    const auto start = static_cast<Start>(size == 0 ? 0 : data[size - 1] % 3);
    readAll(path, data, size, false, start);
    readAll(path, data, size, true, start);
    return 0;
}
