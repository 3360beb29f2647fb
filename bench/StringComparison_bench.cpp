// Case-insensitive comparison of equal-length texts that differ only in letter case, at
// pseudo-random places: compareNoCase of two strings and of a string with NUL-terminated text,
// side by side with the C library's strcasecmp and wcscasecmp on the same bytes, at 16 B, 1 KiB
// and 1 MiB. Every comparison walks the whole text, since the texts are equal ignoring case.
// After the usual lines a table gives each of ours divided by the C library's time.
#include "bench/RatioReporter.h"
#include "qor/StringBase.h"

#include <benchmark/benchmark.h>
#include <strings.h>
#include <wchar.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using vyn::qor::String;
using vyn::qor::Utf8String;
using vyn::qor::WString;

constexpr std::uint32_t kSizes[] = {16, 1024, 1024 * 1024};

// Words of 1 to 10 random letters separated by blanks, from a fixed seed; the copy has the case
// of about one letter in four flipped.
struct Texts {
    std::string left;
    std::string right;
};
Texts textsOf(std::uint32_t size) {
    std::mt19937 random(size);
    Texts texts;
    while (texts.left.size() < size) {
        const auto word = 1 + random() % 10;
        for (std::uint64_t i = 0; i < word && texts.left.size() < size; ++i) {
            texts.left.push_back(static_cast<char>('a' + random() % 26));
        }
        if (texts.left.size() < size) {
            texts.left.push_back(' ');
        }
    }
    texts.right = texts.left;
    for (char& c : texts.right) {
        if (c != ' ' && random() % 4 == 0) {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return texts;
}
std::wstring widened(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

template <class Compare>
void run(benchmark::State& state, std::uint32_t size, Compare compare) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(compare());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}

// The time of each of ours divided by the C library's ("libc") for the same kind and size.
class ComparisonRatios : public vyn::bench::RatioReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-20s %12s %14s %14s\n", "case", "libc ns", "string/libc", "text/libc");
        for (const auto& [key, byImpl] : times()) {
            const double libc = timeOf(byImpl, "libc");
            if (libc > 0) {
                std::printf("%-20s %12.1f %14.2f %14.2f\n", key.c_str(), libc,
                            timeOf(byImpl, "string") / libc, timeOf(byImpl, "text") / libc);
            }
        }
    }
};

struct Inputs {
    explicit Inputs(const Texts& t)
        : left(t.left.c_str()), right(t.right.c_str()), leftUtf8(t.left.c_str()),
          rightUtf8(t.right.c_str()), wideLeft(widened(t.left)), wideRight(widened(t.right)),
          leftWide(wideLeft.c_str()), rightWide(wideRight.c_str()) {}
    String left;
    String right;
    Utf8String leftUtf8;
    Utf8String rightUtf8;
    std::wstring wideLeft;
    std::wstring wideRight;
    WString leftWide;
    WString rightWide;
};

template <class Compare>
void registerCase(const std::string& name, std::uint32_t size, Compare compare) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [size, compare](benchmark::State& s) { run(s, size, compare); });
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<std::unique_ptr<Inputs>> inputs;
    for (const std::uint32_t size : kSizes) {
        inputs.push_back(std::make_unique<Inputs>(textsOf(size)));
        const Inputs* in = inputs.back().get();
        const std::string n = "/" + std::to_string(size);
        registerCase("String" + n + "/string", size,
                     [in] { return in->left.compareNoCase(in->right); });
        registerCase("String" + n + "/text", size,
                     [in] { return in->left.compareNoCase(in->right.data()); });
        registerCase("String" + n + "/libc", size,
                     [in] { return strcasecmp(in->left.data(), in->right.data()); });
        registerCase("Utf8String" + n + "/string", size,
                     [in] { return in->leftUtf8.compareNoCase(in->rightUtf8); });
        registerCase("Utf8String" + n + "/text", size,
                     [in] { return in->leftUtf8.compareNoCase(in->rightUtf8.data()); });
        registerCase("Utf8String" + n + "/libc", size,
                     [in] { return strcasecmp(in->leftUtf8.data(), in->rightUtf8.data()); });
        registerCase("WString" + n + "/string", size,
                     [in] { return in->leftWide.compareNoCase(in->rightWide); });
        registerCase("WString" + n + "/text", size,
                     [in] { return in->leftWide.compareNoCase(in->rightWide.data()); });
        registerCase("WString" + n + "/libc", size,
                     [in] { return wcscasecmp(in->wideLeft.c_str(), in->wideRight.c_str()); });
    }
    ComparisonRatios reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
