// AutoBuffer and BinaryFile beside the plain alternatives: std::vector<unsigned char>, memcpy
// (the limit for a copy) and the raw read and write calls. Names are
// Operation/Implementation[/bytes]; bench/autobuffer_ratios.py turns the JSON report of
// several runs into the ratios of bench/README.md.
//
// Inputs come from a fixed-seed generator: piece sizes of 1 to 16 bytes and content bytes
// with no short period for the processor to learn.
#include "qor/AutoBuffer.h"
#include "qor/osdep/BinaryFile.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using vyn::qor::AutoBuffer;
using vyn::qor::ByteView;
using vyn::qor::osdep::BinaryFile;
using Bytes = std::vector<unsigned char>;

constexpr std::uint32_t kAppendTotal = 1u << 20;

Bytes randomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes bytes(n);
    for (unsigned char& b : bytes) {
        b = static_cast<unsigned char>(byte(generator));
    }
    return bytes;
}

// Piece sizes of 1 to 16 bytes adding up to kAppendTotal.
const std::vector<std::uint32_t>& pieceSizes() {
    static const std::vector<std::uint32_t> sizes = [] {
        std::mt19937 generator(20261230);
        std::uniform_int_distribution<std::uint32_t> size(1, 16);
        std::vector<std::uint32_t> result;
        std::uint32_t total = 0;
        while (total < kAppendTotal) {
            const std::uint32_t n = std::min(size(generator), kAppendTotal - total);
            result.push_back(n);
            total += n;
        }
        return result;
    }();
    return sizes;
}

const Bytes& source() {
    static const Bytes bytes = randomBytes(kAppendTotal + 16, 7);
    return bytes;
}

void appendAutoBuffer(benchmark::State& state) {
    const auto& sizes = pieceSizes();
    for (auto _ : state) {
        AutoBuffer buffer;
        const unsigned char* from = source().data();
        for (const std::uint32_t n : sizes) {
            buffer.append(from, n);
            from += n;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kAppendTotal);
}

void appendVector(benchmark::State& state) {
    const auto& sizes = pieceSizes();
    for (auto _ : state) {
        Bytes buffer;
        const unsigned char* from = source().data();
        for (const std::uint32_t n : sizes) {
            buffer.insert(buffer.end(), from, from + n);
            from += n;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kAppendTotal);
}

std::uint32_t sizeOf(const benchmark::State& state) {
    return static_cast<std::uint32_t>(state.range(0));
}

void copyAutoBuffer(benchmark::State& state) {
    const Bytes bytes = randomBytes(sizeOf(state), 1);
    const AutoBuffer original(bytes.data(), sizeOf(state));
    for (auto _ : state) {
        AutoBuffer copy(original);
        benchmark::DoNotOptimize(copy.data());
    }
}

void copyVector(benchmark::State& state) {
    const Bytes original = randomBytes(sizeOf(state), 1);
    for (auto _ : state) {
        Bytes copy(original);
        benchmark::DoNotOptimize(copy.data());
    }
}

// A copy and one changed byte: the copy-on-write buffer pays for its copy here.
void firstWriteAutoBuffer(benchmark::State& state) {
    const Bytes bytes = randomBytes(sizeOf(state), 2);
    const AutoBuffer original(bytes.data(), sizeOf(state));
    const unsigned char mark = 0x5A;
    for (auto _ : state) {
        AutoBuffer copy(original);
        copy.writeAt(0, &mark, 1);
        benchmark::DoNotOptimize(copy.data());
    }
}

void firstWriteVector(benchmark::State& state) {
    const Bytes original = randomBytes(sizeOf(state), 2);
    for (auto _ : state) {
        Bytes copy(original);
        copy[0] = 0x5A;
        benchmark::DoNotOptimize(copy.data());
    }
}

void recordWriteAutoBuffer(benchmark::State& state) {
    const Bytes bytes = randomBytes(sizeOf(state), 3);
    const AutoBuffer buffer(bytes.data(), sizeOf(state));
    Bytes range(buffer.serializedSize());
    for (auto _ : state) {
        unsigned char* cursor = range.data();
        buffer.serialize(cursor, range.data() + range.size());
        benchmark::DoNotOptimize(cursor);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * sizeOf(state));
}

void recordWriteVector(benchmark::State& state) {
    const Bytes content = randomBytes(sizeOf(state), 3);
    Bytes range;
    range.reserve(content.size() + 4);
    for (auto _ : state) {
        range.clear();
        const std::uint32_t n = sizeOf(state);
        const auto* length = reinterpret_cast<const unsigned char*>(&n);
        range.insert(range.end(), length, length + 4);
        range.insert(range.end(), content.begin(), content.end());
        benchmark::DoNotOptimize(range.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * sizeOf(state));
}

void recordWriteMemcpy(benchmark::State& state) {
    const Bytes content = randomBytes(sizeOf(state), 3);
    Bytes range(content.size() + 4);
    for (auto _ : state) {
        const std::uint32_t n = sizeOf(state);
        std::memcpy(range.data(), &n, 4);
        std::memcpy(range.data() + 4, content.data(), n);
        benchmark::DoNotOptimize(range.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * sizeOf(state));
}

Bytes recordBytes(std::uint32_t n, std::uint32_t seed) {
    Bytes record(4);
    std::memcpy(record.data(), &n, 4);
    const Bytes content = randomBytes(n, seed);
    record.insert(record.end(), content.begin(), content.end());
    return record;
}

void recordReadAutoBuffer(benchmark::State& state) {
    const Bytes record = recordBytes(sizeOf(state), 4);
    AutoBuffer buffer;
    for (auto _ : state) {
        const unsigned char* cursor = record.data();
        benchmark::DoNotOptimize(buffer.deserialize(cursor, record.data() + record.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * sizeOf(state));
}

void recordReadVector(benchmark::State& state) {
    const Bytes record = recordBytes(sizeOf(state), 4);
    Bytes buffer;
    for (auto _ : state) {
        std::uint32_t n = 0;
        std::memcpy(&n, record.data(), 4);
        buffer.assign(record.data() + 4, record.data() + 4 + n);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * sizeOf(state));
}

void recordReadMemcpy(benchmark::State& state) {
    const Bytes record = recordBytes(sizeOf(state), 4);
    Bytes buffer(record.size());
    for (auto _ : state) {
        std::uint32_t n = 0;
        std::memcpy(&n, record.data(), 4);
        std::memcpy(buffer.data(), record.data() + 4, n);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * sizeOf(state));
}

// One file in the temporary directory, rewritten in place by every iteration.
class ScratchFile {
public:
    ScratchFile() {
        const char* dir = std::getenv("TMPDIR");
        std::string pattern = std::string(dir != nullptr ? dir : "/tmp") + "/qor-bench-XXXXXX";
        path_.assign(pattern.begin(), pattern.end());
        path_.push_back('\0');
        const int fd = ::mkstemp(path_.data());
        if (fd == -1) {
            std::abort();
        }
        ::close(fd);
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    ~ScratchFile() { ::unlink(path_.data()); }

    [[nodiscard]] const char* path() const noexcept { return path_.data(); }
    [[nodiscard]] vyn::qor::WString widePath() const {
        const std::string narrow(path_.data());
        const std::wstring wide(narrow.begin(), narrow.end());
        return vyn::qor::WString(wide.data(), static_cast<std::uint32_t>(wide.size()));
    }

private:
    std::vector<char> path_;
};

void requireThat(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void fileWriteBinaryFile(benchmark::State& state) {
    const ScratchFile scratch;
    BinaryFile file(scratch.widePath(), vyn::qor::osdep::openReadWrite, false);
    const Bytes content = randomBytes(sizeOf(state), 5);
    const ByteView view{content.data(), sizeOf(state)};
    for (auto _ : state) {
        requireThat(file.seek(0, SEEK_SET) == 0);
        requireThat(file.writeRecord(view, false) != -1);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * sizeOf(state));
}

void fileWriteRaw(benchmark::State& state) {
    const ScratchFile scratch;
    const int fd = ::open(scratch.path(), O_RDWR);
    const Bytes content = randomBytes(sizeOf(state), 5);
    const std::uint32_t n = sizeOf(state);
    for (auto _ : state) {
        requireThat(::lseek(fd, 0, SEEK_SET) == 0);
        requireThat(::write(fd, &n, 4) == 4);
        requireThat(::write(fd, content.data(), n) == static_cast<ssize_t>(n));
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * sizeOf(state));
}

void writeRecordFile(const ScratchFile& scratch, std::uint32_t n) {
    const int fd = ::open(scratch.path(), O_WRONLY);
    const Bytes record = recordBytes(n, 6);
    requireThat(::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size()));
    ::close(fd);
}

void fileReadBinaryFile(benchmark::State& state) {
    const ScratchFile scratch;
    writeRecordFile(scratch, sizeOf(state));
    BinaryFile file(scratch.widePath(), vyn::qor::osdep::openRead, false);
    AutoBuffer buffer(sizeOf(state));
    for (auto _ : state) {
        requireThat(file.seek(0, SEEK_SET) == 0);
        buffer.clear();
        requireThat(file.readRecord(buffer, false) != -1);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * sizeOf(state));
}

void fileReadRaw(benchmark::State& state) {
    const ScratchFile scratch;
    writeRecordFile(scratch, sizeOf(state));
    const int fd = ::open(scratch.path(), O_RDONLY);
    Bytes buffer(sizeOf(state));
    for (auto _ : state) {
        requireThat(::lseek(fd, 0, SEEK_SET) == 0);
        std::uint32_t n = 0;
        requireThat(::read(fd, &n, 4) == 4);
        requireThat(::read(fd, buffer.data(), n) == static_cast<ssize_t>(n));
        benchmark::DoNotOptimize(buffer.data());
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * sizeOf(state));
}

void recordSizes(benchmark::internal::Benchmark* benchmark) {
    for (std::int64_t n = 64; n <= (1 << 20); n *= 16) {
        benchmark->Arg(n);
    }
    benchmark->Arg(1 << 20);
}

} // namespace

BENCHMARK(appendAutoBuffer)->Name("Append/AutoBuffer");
BENCHMARK(appendVector)->Name("Append/vector");
BENCHMARK(copyAutoBuffer)->Name("Copy/AutoBuffer")->Apply(recordSizes);
BENCHMARK(copyVector)->Name("Copy/vector")->Apply(recordSizes);
BENCHMARK(firstWriteAutoBuffer)->Name("FirstWriteAfterCopy/AutoBuffer")->Apply(recordSizes);
BENCHMARK(firstWriteVector)->Name("FirstWriteAfterCopy/vector")->Apply(recordSizes);
BENCHMARK(recordWriteAutoBuffer)->Name("RecordWrite/AutoBuffer")->Apply(recordSizes);
BENCHMARK(recordWriteVector)->Name("RecordWrite/vector")->Apply(recordSizes);
BENCHMARK(recordWriteMemcpy)->Name("RecordWrite/memcpy")->Apply(recordSizes);
BENCHMARK(recordReadAutoBuffer)->Name("RecordRead/AutoBuffer")->Apply(recordSizes);
BENCHMARK(recordReadVector)->Name("RecordRead/vector")->Apply(recordSizes);
BENCHMARK(recordReadMemcpy)->Name("RecordRead/memcpy")->Apply(recordSizes);
BENCHMARK(fileWriteBinaryFile)->Name("FileRecordWrite/BinaryFile")->Arg(1 << 20);
BENCHMARK(fileWriteRaw)->Name("FileRecordWrite/raw")->Arg(1 << 20);
BENCHMARK(fileReadBinaryFile)->Name("FileRecordRead/BinaryFile")->Arg(1 << 20);
BENCHMARK(fileReadRaw)->Name("FileRecordRead/raw")->Arg(1 << 20);
