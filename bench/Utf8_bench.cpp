// Whole-range UTF-8 <-> wide conversion, the library's codec side by side with the C
// library's iconv ("UTF-8" <-> "WCHAR_T") and with utfcpp's checked conversions, on the same
// inputs: four kinds of text at three sizes. After the usual per-benchmark lines a table of
// ratios is printed: how many times longer the other implementation takes than ours.
#include "bench/RatioReporter.h"
#include "qor/Utf8ToWide.h"
#include "qor/WideToUtf8.h"

#include <benchmark/benchmark.h>
#include <iconv.h>
#include <utf8.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

struct TextKind {
    const char* name;
    const char* sample; // UTF-8, repeated to the wanted size
};

const TextKind kKinds[] = {
    {"ascii", "The quick brown fox jumps over the lazy dog; 0123456789 (plain ASCII). "},
    {"european", "Gr\xC3\xB6\xC3\x9F"
                 "e \xC3\xA4ndern f\xC3\xBCr \xC3\x9C"
                 "bergr\xC3\xB6\xC3\x9F"
                 "en, caf\xC3\xA9 d\xC3\xA9j\xC3\xA0 vu, na\xC3\xAFve se\xC3\xB1or, "
                 "\xC3\xA5ngstr\xC3\xB6m \xC5\x82\xC3\xB3"
                 "d\xC5\xBA, 12 \xE2\x82\xAC. "},
    {"cjk", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0\xE3\x80"
            "\x81\xE4\xB8\xAD\xE6\x96\x87\xE6\x96\x87\xE6\x9C\xAC\xE3\x80\x82\xED\x95\x9C\xEA"
            "\xB5\xAD\xEC\x96\xB4 2024 \xE5\xB9\xB4\xE3\x80\x82"},
    {"four-byte", "\xF0\x9F\x98\x80\xF0\x9F\x98\x83\xF0\x9F\x8E\x89 \xF0\x90\x8D\x88\xF0\x90"
                  "\x8D\x89\xF0\x9D\x84\x9E\xF0\x9F\x9A\x80\xF0\x9F\x8C\x8D!"},
};

const std::uint32_t kSizes[] = {64, 4096, 1u << 20};

// The sample repeated to at most `size` bytes, cut at a character boundary.
std::string textOf(const TextKind& kind, std::uint32_t size) {
    const std::string sample = kind.sample;
    std::string text;
    while (text.size() < size) {
        text += sample;
    }
    std::size_t cut = size;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0u) == 0x80u) {
        --cut;
    }
    text.resize(cut);
    return text;
}

// One input in both encodings, with output buffers sized for either direction.
struct Input {
    std::string utf8;
    std::wstring wide;
    std::vector<wchar_t> wideOut;
    std::vector<char> utf8Out;

    explicit Input(std::string text) : utf8(std::move(text)) {
        const char* first = utf8.data();
        const char* last = first + utf8.size();
        wide.resize(vyn::qor::utf8ToWideLength(first, last));
        vyn::qor::utf8ToWide(first, last, wide.data(), wide.data() + wide.size());
        wideOut.resize(wide.size());
        utf8Out.resize(utf8.size());
    }
};

class IconvDescriptor {
public:
    IconvDescriptor(const char* to, const char* from) : cd_(iconv_open(to, from)) {
        if (cd_ == reinterpret_cast<iconv_t>(-1)) {
            throw std::runtime_error("iconv_open failed");
        }
    }
    ~IconvDescriptor() { iconv_close(cd_); }
    IconvDescriptor(const IconvDescriptor&) = delete;
    IconvDescriptor& operator=(const IconvDescriptor&) = delete;

    void convert(const void* in, std::size_t inBytes, void* out, std::size_t outBytes) const {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        auto* inPtr = const_cast<char*>(static_cast<const char*>(in));
        auto* outPtr = static_cast<char*>(out);
        if (iconv(cd_, &inPtr, &inBytes, &outPtr, &outBytes) == static_cast<std::size_t>(-1)) {
            throw std::runtime_error("iconv failed");
        }
    }

private:
    iconv_t cd_;
};

void toWideQor(Input& in) {
    const char* first = in.utf8.data();
    vyn::qor::utf8ToWide(first, first + in.utf8.size(), in.wideOut.data(),
                         in.wideOut.data() + in.wideOut.size());
}
void toWideUtfcpp(Input& in) {
    utf8::utf8to32(in.utf8.begin(), in.utf8.end(), in.wideOut.data());
}
void toUtf8Qor(Input& in) {
    const wchar_t* first = in.wide.data();
    vyn::qor::wideToUtf8(first, first + in.wide.size(), in.utf8Out.data(),
                         in.utf8Out.data() + in.utf8Out.size());
}
void toUtf8Utfcpp(Input& in) {
    utf8::utf32to8(in.wide.begin(), in.wide.end(), in.utf8Out.data());
}

template <class Convert>
void run(benchmark::State& state, Input& in, Convert convert) {
    for (auto _ : state) {
        convert(in);
        benchmark::DoNotOptimize(in.wideOut.data());
        benchmark::DoNotOptimize(in.utf8Out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(in.utf8.size()));
}

// Prints the usual lines, and at the end the time of each other implementation divided by
// ours, per direction, kind and size. Names are "<direction>/<kind>/<size>/<implementation>".
class CodecRatioReporter : public vyn::bench::RatioReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-32s %12s %12s %12s\n", "case", "qor ns", "iconv/qor", "utfcpp/qor");
        for (const auto& [key, byImpl] : times()) {
            const double ours = timeOf(byImpl, "qor");
            if (ours > 0) {
                std::printf("%-32s %12.1f %12.2f %12.2f\n", key.c_str(), ours,
                            timeOf(byImpl, "iconv") / ours, timeOf(byImpl, "utfcpp") / ours);
            }
        }
    }
};

template <class Convert>
void registerCase(const std::string& name, Input& in, Convert convert) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [&in, convert](benchmark::State& s) { run(s, in, convert); });
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const IconvDescriptor toWide("WCHAR_T", "UTF-8");
    const IconvDescriptor toUtf8("UTF-8", "WCHAR_T");
    const auto toWideIconv = [&toWide](Input& i) {
        toWide.convert(i.utf8.data(), i.utf8.size(), i.wideOut.data(),
                       i.wideOut.size() * sizeof(wchar_t));
    };
    const auto toUtf8Iconv = [&toUtf8](Input& i) {
        toUtf8.convert(i.wide.data(), i.wide.size() * sizeof(wchar_t), i.utf8Out.data(),
                       i.utf8Out.size());
    };
    std::vector<std::unique_ptr<Input>> inputs;
    for (const TextKind& kind : kKinds) {
        for (const std::uint32_t size : kSizes) {
            inputs.push_back(std::make_unique<Input>(textOf(kind, size)));
            Input& in = *inputs.back();
            const std::string tail = std::string("/") + kind.name + "/" + std::to_string(size);
            registerCase("to_wide" + tail + "/qor", in, toWideQor);
            registerCase("to_wide" + tail + "/iconv", in, toWideIconv);
            registerCase("to_wide" + tail + "/utfcpp", in, toWideUtfcpp);
            registerCase("to_utf8" + tail + "/qor", in, toUtf8Qor);
            registerCase("to_utf8" + tail + "/iconv", in, toUtf8Iconv);
            registerCase("to_utf8" + tail + "/utfcpp", in, toUtf8Utfcpp);
        }
    }
    CodecRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
