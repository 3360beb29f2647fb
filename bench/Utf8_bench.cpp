// Whole-range UTF-8 <-> wide conversion, the library's codec side by side with the C
// library's iconv ("UTF-8" <-> "WCHAR_T") and with utfcpp's checked conversions, on the same
// inputs: five kinds of text, one MiB of each that repeats no short pattern, converted in
// pieces of three sizes. After the usual per-benchmark lines a table of ratios is printed: how
// many times longer the other implementation takes than ours.
#include "bench/RatioReporter.h"
#include "qor/Utf8ToWide.h"
#include "qor/WideToUtf8.h"

#include "bench/BenchIconv.h"
#include "bench/BenchText.h"

#include <benchmark/benchmark.h>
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

namespace bench = vyn::bench;

constexpr std::uint32_t kTextSize = 1u << 20;
const std::uint32_t kSizes[] = {64, 4096, kTextSize};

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

// The pieces of one MiB of text cut at character boundaries into pieces of at most `size`
// bytes, taken in turn, one an iteration: a piece smaller than the text is not converted again
// until all the others were, so that the processor cannot learn its branches by repetition.
class Pieces {
public:
    Pieces(const std::string& text, std::size_t size) {
        for (std::size_t at = 0; at < text.size();) {
            const std::string rest = text.substr(at, size + 1);
            const std::size_t n =
                rest.size() <= size ? rest.size() : bench::characterBoundary(rest, size);
            pieces_.emplace_back(text.substr(at, n));
            at += n;
        }
    }
    Input& next() {
        Input& piece = pieces_[next_];
        next_ = next_ + 1 == pieces_.size() ? 0 : next_ + 1;
        return piece;
    }

private:
    std::vector<Input> pieces_;
    std::size_t next_ = 0;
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
void run(benchmark::State& state, Pieces& pieces, Convert convert) {
    std::int64_t bytes = 0;
    for (auto _ : state) {
        Input& in = pieces.next();
        convert(in);
        benchmark::DoNotOptimize(in.wideOut.data());
        benchmark::DoNotOptimize(in.utf8Out.data());
        benchmark::ClobberMemory();
        bytes += static_cast<std::int64_t>(in.utf8.size());
    }
    state.SetBytesProcessed(bytes);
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
void registerCase(const std::string& name, Pieces& pieces, Convert convert) {
    benchmark::RegisterBenchmark(
        name.c_str(), [&pieces, convert](benchmark::State& s) { run(s, pieces, convert); });
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const bench::IconvDescriptor toWide("WCHAR_T", "UTF-8");
    const bench::IconvDescriptor toUtf8("UTF-8", "WCHAR_T");
    const auto toWideIconv = [&toWide](Input& i) {
        toWide.convert(i.utf8.data(), i.utf8.size(), i.wideOut.data(),
                       i.wideOut.size() * sizeof(wchar_t));
    };
    const auto toUtf8Iconv = [&toUtf8](Input& i) {
        toUtf8.convert(i.wide.data(), i.wide.size() * sizeof(wchar_t), i.utf8Out.data(),
                       i.utf8Out.size());
    };
    std::vector<std::unique_ptr<Pieces>> inputs;
    for (const bench::TextKind& kind : bench::kTextKinds) {
        const std::string text = kind.make(kTextSize);
        for (const std::uint32_t size : kSizes) {
            inputs.push_back(std::make_unique<Pieces>(text, size));
            Pieces& in = *inputs.back();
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
