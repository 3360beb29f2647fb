// String records: a serialize + deserialize round trip of one string, side by side with the
// limit, a plain memcpy of the same payload bytes out to the record buffer and back into a
// string-sized buffer (the two copies any round trip makes). Kinds: Utf8String (raw bytes),
// String (bytes and terminator) and WString (UTF-8 encoding and decoding, of mostly European
// text and of plain ASCII); payloads of about 16 B, 1 KiB and 1 MiB from a fixed-seed generator.
// After the usual per-benchmark lines a table gives each round trip's time divided by its memcpy
// limit.
#include "bench/RatioReporter.h"
#include "qor/StringBase.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace qor = vyn::qor;

const std::uint32_t kSizes[] = {16, 1024, 1u << 20};

// Printable bytes and a share of bytes above 0x7F, drawn at random.
std::vector<char> narrowText(std::uint32_t size, std::mt19937& random) {
    std::uniform_int_distribution<int> byte(0x20, 0xFF);
    std::vector<char> text(size);
    for (char& c : text) {
        c = static_cast<char>(static_cast<unsigned char>(byte(random)));
    }
    return text;
}

// Code points whose UTF-8 takes about `bytes` bytes: mostly ASCII letters, some Latin-1 and
// Latin Extended (two bytes), a few from the Euro sign's block (three bytes).
std::vector<wchar_t> wideText(std::uint32_t bytes, std::mt19937& random) {
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<int> ascii(0x20, 0x7E);
    std::uniform_int_distribution<int> twoByte(0xC0, 0x17F);
    std::uniform_int_distribution<int> threeByte(0x20A0, 0x20BF);
    std::vector<wchar_t> text;
    for (std::uint32_t used = 0; used < bytes;) {
        const int k = kind(random);
        const int value = k < 7 ? ascii(random) : k < 9 ? twoByte(random) : threeByte(random);
        const std::uint32_t length = value < 0x80 ? 1 : value < 0x800 ? 2 : 3;
        if (used + length > bytes) {
            text.push_back(L'.');
            ++used;
            continue;
        }
        text.push_back(static_cast<wchar_t>(value));
        used += length;
    }
    return text;
}

// Printable ASCII only: the codec's easiest input.
std::vector<wchar_t> asciiText(std::uint32_t size, std::mt19937& random) {
    std::uniform_int_distribution<int> ascii(0x20, 0x7E);
    std::vector<wchar_t> text(size);
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(ascii(random));
    }
    return text;
}

// One string, its record buffer and the string it is read back into.
template <class S>
struct RoundTrip {
    template <class E>
    explicit RoundTrip(const std::vector<E>& text)
        : value(text.data(), static_cast<std::uint32_t>(text.size())),
          record(value.serializedSize()), back(value) {}

    void run() {
        std::uint8_t* out = record.data();
        value.serialize(out, record.data() + record.size());
        const std::uint8_t* in = record.data();
        back.deserialize(in, record.data() + record.size());
    }

    S value;
    std::vector<std::uint8_t> record;
    S back;
};

// The limit: the payload copied out of the string's bytes and back into a buffer of the same
// size.
struct Copies {
    Copies(const void* source, std::size_t size)
        : from(static_cast<const std::uint8_t*>(source)), record(size), back(size) {}

    void run() {
        std::memcpy(record.data(), from, record.size());
        std::memcpy(back.data(), record.data(), record.size());
    }

    const std::uint8_t* from;
    std::vector<std::uint8_t> record;
    std::vector<std::uint8_t> back;
};

template <class Case>
void run(benchmark::State& state, Case& c, std::size_t bytes) {
    for (auto _ : state) {
        c.run();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(bytes));
}

// Prints the usual lines, and at the end each round trip's time divided by its limit's. Names
// are "<kind>/<size>/<round_trip|memcpy>".
class RecordRatioReporter : public vyn::bench::RatioReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-24s %14s %14s %18s\n", "case", "round trip ns", "memcpy ns",
                    "round trip/memcpy");
        for (const auto& [key, byCase] : times()) {
            const double ours = timeOf(byCase, "round_trip");
            const double limit = timeOf(byCase, "memcpy");
            if (ours > 0 && limit > 0) {
                std::printf("%-24s %14.1f %14.1f %18.2f\n", key.c_str(), ours, limit, ours / limit);
            }
        }
    }
};

template <class Case>
void registerCase(const std::string& name, Case& c, std::size_t bytes) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [&c, bytes](benchmark::State& s) { run(s, c, bytes); });
}

// Registers the round trip of `text` in kind S and its memcpy limit over the payload bytes.
template <class S, class E>
void registerKind(const char* kind, const std::vector<E>& text, std::uint32_t size,
                  std::vector<std::shared_ptr<void>>& keep) {
    auto trip = std::make_shared<RoundTrip<S>>(text);
    const std::size_t payload = trip->record.size() - 4;
    // The record's own payload is the source of the limit's copies: the same bytes.
    std::vector<std::uint8_t> scratch(trip->record.size());
    std::uint8_t* out = scratch.data();
    trip->value.serialize(out, scratch.data() + scratch.size());
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(scratch.begin() + 4, scratch.end());
    auto copies = std::make_shared<Copies>(bytes->data(), payload);
    const std::string prefix = std::string(kind) + "/" + std::to_string(size) + "/";
    registerCase(prefix + "round_trip", *trip, payload);
    registerCase(prefix + "memcpy", *copies, payload);
    keep.push_back(trip);
    keep.push_back(bytes);
    keep.push_back(copies);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::mt19937 random(20261230u);
    std::vector<std::shared_ptr<void>> keep;
    for (const std::uint32_t size : kSizes) {
        const std::vector<char> narrow = narrowText(size, random);
        registerKind<qor::Utf8String>("Utf8String", narrow, size, keep);
        registerKind<qor::String>("String", narrow, size, keep);
        registerKind<qor::WString>("WString", wideText(size, random), size, keep);
        const std::vector<wchar_t> ascii = asciiText(size, random);
        registerKind<qor::WString>("WString-ASCII", ascii, size, keep);
    }
    RecordRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
