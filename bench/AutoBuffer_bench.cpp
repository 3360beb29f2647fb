// AutoBuffer and BinaryFile beside the plain alternatives: std::vector<unsigned char>, memcpy
// (the limit for a copy) and the raw read and write calls. Names are
// Operation/bytes/implementation; the program ends with a table of the ratios ours / theirs.
//
// Inputs come from a fixed-seed generator: piece sizes of 1 to 16 bytes and content bytes
// with no short period for the processor to learn.
#include "qor/AutoBuffer.h"
#include "qor/osdep/BinaryFile.h"

#include "bench/RatioReporter.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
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

// Times the same work done by AutoBuffer or BinaryFile and by plain counterparts, and prints how
// they compare. main registers the cases under names of three parts and hands the run to
// BufferRatioReporter, which sets the times of one case side by side. The bodies of one case build
// their input from the same seed and size, so a ratio compares equal work on equal bytes; change a
// seed or size in one and its peers must follow. The append cases share the piece sizes and source
// bytes kept in two function-local statics, while the file cases each own a ScratchFile.
constexpr std::uint32_t kAppendTotal = 1u << 20;

// The same n and seed give the same bytes within one build. The distribution's mapping is left to
// the standard library, so another library may produce other bytes from the same seed.
Bytes randomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 generator(seed);
    // Draws int because the standard does not allow unsigned char as the type of this
    // distribution; the range 0 to 255 makes the later cast lossless.
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes bytes(n);
    for (unsigned char& b : bytes) {
        b = static_cast<unsigned char>(byte(generator));
    }
    return bytes;
}

// Piece sizes of 1 to 16 bytes adding up to kAppendTotal.
const std::vector<std::uint32_t>& pieceSizes() {
    // Built once, on the first call. The append benchmarks call this before their loops, so
    // drawing the sizes is not timed.
    static const std::vector<std::uint32_t> sizes = [] {
        std::mt19937 generator(20261230);
        std::uniform_int_distribution<std::uint32_t> size(1, 16);
        std::vector<std::uint32_t> result;
        std::uint32_t total = 0;
        while (total < kAppendTotal) {
            // Clips the last piece so that the sum is exactly kAppendTotal: with 6 bytes left and
            // a draw of 11, the piece is 6. The loop condition keeps total below kAppendTotal, so
            // the unsigned subtraction cannot wrap.
            const std::uint32_t n = std::min(size(generator), kAppendTotal - total);
            result.push_back(n);
            total += n;
        }
        return result;
    }();
    return sizes;
}

const Bytes& source() {
    // The pieces add up to kAppendTotal, so the append loops stop 16 bytes, one largest piece,
    // before the end of this array.
    static const Bytes bytes = randomBytes(kAppendTotal + 16, 7);
    return bytes;
}

void appendAutoBuffer(benchmark::State& state) {
    const auto& sizes = pieceSizes();
    for (auto _ : state) {
        // A new buffer in each iteration, so the row includes growing from empty and the
        // destruction at the end of the pass.
        AutoBuffer buffer;
        const unsigned char* from = source().data();
        for (const std::uint32_t n : sizes) {
            buffer.append(from, n);
            from += n;
        }
        // Makes the result count as used; otherwise the compiler could drop work whose outcome
        // nobody reads.
        benchmark::DoNotOptimize(buffer.data());
    }
    // The product needs 64 bits: at 1 MiB per iteration, 4096 iterations already reach 2^32.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kAppendTotal);
}

// Starts from an empty vector with nothing reserved, so its reallocations are timed as well.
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

// These strings must match the implementation names registered in main. A name of ours missing
// here would be listed as a competitor.
bool isOurs(const std::string& implementation) {
    return implementation == "AutoBuffer" || implementation == "BinaryFile";
}

// Each case's time for ours, then ours / each other implementation.
class BufferRatioReporter : public vyn::bench::RatioReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-28s %12s  %s\n", "case", "ours ns", "ours / other");
        for (const auto& [key, byImplementation] : times()) {
            // A first pass finds our time wherever it stands in the map, and the second divides by
            // the others. If a filter leaves our row out, this stays 0 and the ratios print as
            // 0.00.
            double ours = 0;
            for (const auto& [implementation, time] : byImplementation) {
                ours = isOurs(implementation) ? time : ours;
            }
            std::printf("%-28s %12.1f ", key.c_str(), ours);
            for (const auto& [implementation, time] : byImplementation) {
                // The check on time avoids dividing by zero. Ours at 50 ns against 100 ns for
                // vector prints "vector 0.50", so below 1 means ours is faster.
                if (!isOurs(implementation) && time > 0) {
                    std::printf(" %s %.2f", implementation.c_str(), ours / time);
                }
            }
            std::printf("\n");
        }
    }
};

// Times a copy that is never written to, including its destruction. What copy-on-write puts off
// until later shows up in firstWriteAutoBuffer.
void copyAutoBuffer(benchmark::State& state, std::uint32_t n) {
    const Bytes bytes = randomBytes(n, 1);
    const AutoBuffer original(bytes.data(), n);
    for (auto _ : state) {
        AutoBuffer copy(original);
        benchmark::DoNotOptimize(copy.data());
    }
}

void copyVector(benchmark::State& state, std::uint32_t n) {
    const Bytes original = randomBytes(n, 1);
    for (auto _ : state) {
        Bytes copy(original);
        benchmark::DoNotOptimize(copy.data());
    }
}

// A copy and one changed byte: the copy-on-write buffer pays for its copy here.
void firstWriteAutoBuffer(benchmark::State& state, std::uint32_t n) {
    const Bytes bytes = randomBytes(n, 2);
    const AutoBuffer original(bytes.data(), n);
    const unsigned char mark = 0x5A;
    for (auto _ : state) {
        AutoBuffer copy(original);
        // The original outlives each copy, so the content is still shared when this write comes,
        // and every iteration pays for the separation.
        copy.writeAt(0, &mark, 1);
        benchmark::DoNotOptimize(copy.data());
    }
}

void firstWriteVector(benchmark::State& state, std::uint32_t n) {
    const Bytes original = randomBytes(n, 2);
    for (auto _ : state) {
        Bytes copy(original);
        // The vector got its own storage in the line above, so this row is copyVector plus one
        // store.
        copy[0] = 0x5A;
        benchmark::DoNotOptimize(copy.data());
    }
}

void recordWriteAutoBuffer(benchmark::State& state, std::uint32_t n) {
    const Bytes bytes = randomBytes(n, 3);
    const AutoBuffer buffer(bytes.data(), n);
    // Sized once before the loop, so that only the writing of the record is timed.
    Bytes range(buffer.serializedSize());
    for (auto _ : state) {
        // Set anew in each pass, so every record is written from the start of the range.
        unsigned char* cursor = range.data();
        buffer.serialize(cursor, range.data() + range.size());
        benchmark::DoNotOptimize(cursor);
        // Tells the compiler that memory may be read here; without it, stores that the next pass
        // overwrites could be removed.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

void recordWriteVector(benchmark::State& state, std::uint32_t n) {
    const Bytes content = randomBytes(n, 3);
    Bytes range;
    // clear() keeps the capacity, so with room for the length and content (68 bytes for n = 64)
    // the loop never allocates.
    range.reserve(content.size() + 4);
    for (auto _ : state) {
        range.clear();
        const auto* length = reinterpret_cast<const unsigned char*>(&n);
        range.insert(range.end(), length, length + 4);
        range.insert(range.end(), content.begin(), content.end());
        benchmark::DoNotOptimize(range.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

// The target already has its full size, so the loop is two plain copies with no growth or capacity
// check.
void recordWriteMemcpy(benchmark::State& state, std::uint32_t n) {
    const Bytes content = randomBytes(n, 3);
    Bytes range(content.size() + 4);
    for (auto _ : state) {
        std::memcpy(range.data(), &n, 4);
        std::memcpy(range.data() + 4, content.data(), n);
        benchmark::DoNotOptimize(range.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

// Builds a record as the readers expect it: a 4-byte length in the machine's byte order, then that
// many content bytes. For n = 64 the record has 68 bytes.
Bytes recordBytes(std::uint32_t n, std::uint32_t seed) {
    Bytes record(4);
    std::memcpy(record.data(), &n, 4);
    const Bytes content = randomBytes(n, seed);
    record.insert(record.end(), content.begin(), content.end());
    return record;
}

void recordReadAutoBuffer(benchmark::State& state, std::uint32_t n) {
    const Bytes record = recordBytes(n, 4);
    // Lives across the iterations, as the vector in recordReadVector does, so passes after the
    // first start with a buffer that has already held a record.
    AutoBuffer buffer;
    for (auto _ : state) {
        const unsigned char* cursor = record.data();
        benchmark::DoNotOptimize(buffer.deserialize(cursor, record.data() + record.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

void recordReadVector(benchmark::State& state, std::uint32_t n) {
    const Bytes record = recordBytes(n, 4);
    Bytes buffer;
    for (auto _ : state) {
        std::uint32_t length = 0;
        std::memcpy(&length, record.data(), 4);
        // Only the first pass has to allocate; later ones assign the same length into the existing
        // capacity.
        buffer.assign(record.data() + 4, record.data() + 4 + length);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

void recordReadMemcpy(benchmark::State& state, std::uint32_t n) {
    const Bytes record = recordBytes(n, 4);
    Bytes buffer(record.size());
    for (auto _ : state) {
        std::uint32_t length = 0;
        std::memcpy(&length, record.data(), 4);
        std::memcpy(buffer.data(), record.data() + 4, length);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

// One file in the temporary directory, rewritten in place by every iteration.
class ScratchFile {
public:
    ScratchFile() {
        const char* dir = std::getenv("TMPDIR");
        std::string pattern = std::string(dir != nullptr ? dir : "/tmp") + "/qor-bench-XXXXXX";
        // mkstemp replaces the X characters in place, so it needs a writable, null-terminated
        // array, which path_ then keeps as the final name.
        path_.assign(pattern.begin(), pattern.end());
        path_.push_back('\0');
        const int fd = ::mkstemp(path_.data());
        if (fd == -1) {
            std::abort();
        }
        ::close(fd);
    }
    // Each object owns its file and unlinks it when destroyed; a copy would remove the file while
    // the other object still uses it.
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    ~ScratchFile() { ::unlink(path_.data()); }

    [[nodiscard]] const char* path() const noexcept { return path_.data(); }
    // Widens byte by byte without decoding, which keeps an ASCII path intact.
    [[nodiscard]] vyn::qor::WString widePath() const {
        const std::string narrow(path_.data());
        const std::wstring wide(narrow.begin(), narrow.end());
        return vyn::qor::WString(wide.data(), static_cast<std::uint32_t>(wide.size()));
    }

private:
    std::vector<char> path_;
};

// Unlike assert, this also works with NDEBUG, which matters because the arguments do the actual
// input and output. Aborting keeps a failed call from being timed as a fast one.
void requireThat(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void fileWriteBinaryFile(benchmark::State& state, std::uint32_t n) {
    // Declared before the BinaryFile, so it is destroyed after it, and the name is unlinked last.
    const ScratchFile scratch;
    BinaryFile file(scratch.widePath(), vyn::qor::osdep::openReadWrite, false);
    const Bytes content = randomBytes(n, 5);
    const ByteView view{content.data(), n};
    for (auto _ : state) {
        requireThat(file.seek(0, SEEK_SET) == 0);
        requireThat(file.writeRecord(view, false) != -1);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

void fileWriteRaw(benchmark::State& state, std::uint32_t n) {
    const ScratchFile scratch;
    const int fd = ::open(scratch.path(), O_RDWR);
    const Bytes content = randomBytes(n, 5);
    for (auto _ : state) {
        // Going back to the start makes each pass overwrite the same record: the file reaches n +
        // 4 bytes in the first pass and stays that size. The seek is part of the timed work, as in
        // the BinaryFile case.
        requireThat(::lseek(fd, 0, SEEK_SET) == 0);
        requireThat(::write(fd, &n, 4) == 4);
        // A short write counts as a failure too, since the row reports n bytes for each iteration.
        requireThat(::write(fd, content.data(), n) == static_cast<ssize_t>(n));
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

// Expects the new, empty file of a ScratchFile, as it opens without truncating. It must run before
// the reader starts its loop.
void writeRecordFile(const ScratchFile& scratch, std::uint32_t n) {
    const int fd = ::open(scratch.path(), O_WRONLY);
    const Bytes record = recordBytes(n, 6);
    requireThat(::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size()));
    ::close(fd);
}

void fileReadBinaryFile(benchmark::State& state, std::uint32_t n) {
    const ScratchFile scratch;
    writeRecordFile(scratch, n);
    BinaryFile file(scratch.widePath(), vyn::qor::osdep::openRead, false);
    AutoBuffer buffer(n);
    for (auto _ : state) {
        requireThat(file.seek(0, SEEK_SET) == 0);
        // Emptying the buffer falls within the timed loop; fileReadRaw has no matching step.
        buffer.clear();
        requireThat(file.readRecord(buffer, false) != -1);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

void fileReadRaw(benchmark::State& state, std::uint32_t n) {
    const ScratchFile scratch;
    writeRecordFile(scratch, n);
    const int fd = ::open(scratch.path(), O_RDONLY);
    Bytes buffer(n);
    for (auto _ : state) {
        requireThat(::lseek(fd, 0, SEEK_SET) == 0);
        std::uint32_t length = 0;
        requireThat(::read(fd, &length, 4) == 4);
        // The length comes from the file and fits because writeRecordFile stored the same n that
        // sized the buffer.
        requireThat(::read(fd, buffer.data(), length) == static_cast<ssize_t>(length));
        benchmark::DoNotOptimize(buffer.data());
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

using Function = void (*)(benchmark::State&, std::uint32_t);

// Peers must carry the same operation text, since the reporter compares implementations within one
// case.
struct Case {
    const char* operation;
    const char* implementation;
    Function function;
};

// Gives names such as "Copy/64/vector". The lambda runs only later, inside RunSpecifiedBenchmarks,
// so it captures by value: a reference to the parameter bytes would dangle by then.
void registerCase(const Case& c, std::uint32_t bytes) {
    const std::string name =
        std::string(c.operation) + "/" + std::to_string(bytes) + "/" + c.implementation;
    benchmark::RegisterBenchmark(name.c_str(),
                                 [c, bytes](benchmark::State& state) { c.function(state, bytes); });
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The middle part stands where other names have a byte count. It is fixed text, so it must be
    // kept in step with kAppendTotal and the range in pieceSizes.
    benchmark::RegisterBenchmark("Append/1MiB-in-1-16B-pieces/AutoBuffer", appendAutoBuffer);
    benchmark::RegisterBenchmark("Append/1MiB-in-1-16B-pieces/vector", appendVector);
    const Case sized[] = {
        {"Copy", "AutoBuffer", copyAutoBuffer},
        {"Copy", "vector", copyVector},
        {"FirstWriteAfterCopy", "AutoBuffer", firstWriteAutoBuffer},
        {"FirstWriteAfterCopy", "vector", firstWriteVector},
        {"RecordWrite", "AutoBuffer", recordWriteAutoBuffer},
        {"RecordWrite", "vector", recordWriteVector},
        {"RecordWrite", "memcpy", recordWriteMemcpy},
        {"RecordRead", "AutoBuffer", recordReadAutoBuffer},
        {"RecordRead", "vector", recordReadVector},
        {"RecordRead", "memcpy", recordReadMemcpy},
    };
    for (const Case& c : sized) {
        // Ten cases at five sizes give 50 rows. The u suffix makes the list's element type
        // unsigned, like the parameter of registerCase.
        for (const std::uint32_t bytes : {64u, 1024u, 16384u, 262144u, 1048576u}) {
            registerCase(c, bytes);
        }
    }
    const Case files[] = {
        {"FileRecordWrite", "BinaryFile", fileWriteBinaryFile},
        {"FileRecordWrite", "raw", fileWriteRaw},
        {"FileRecordRead", "BinaryFile", fileReadBinaryFile},
        {"FileRecordRead", "raw", fileReadRaw},
    };
    for (const Case& c : files) {
        registerCase(c, 1048576);
    }
    BufferRatioReporter reporter;
    // Passing a reporter replaces the library's default display, so this one prints both the usual
    // rows and, when the run ends, the ratio table.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
