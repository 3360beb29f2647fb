// Case-insensitive comparison of equal-length texts that differ only in letter case:
// compareNoCase of two strings and of a string with NUL-terminated text, side by side with the
// C library's strcasecmp and wcscasecmp on the same bytes, at 16 B, 1 KiB and 1 MiB. The copy
// differs from the original in the case of about one letter in four at random places, of every
// letter, or of the last letter only. Every comparison walks the whole text, since the texts
// are equal ignoring case. After the usual lines a table gives each of ours divided by the C
// library's time.
#include "bench/BenchText.h"
#include "bench/RatioReporter.h"
#include "qor/StringBase.h"

#include <benchmark/benchmark.h>
#include <strings.h>
#include <wchar.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using vyn::qor::String;
using vyn::qor::Utf8String;
using vyn::qor::WString;

constexpr std::uint32_t kSizes[] = {16, 1024, 1024 * 1024};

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
        std::printf("\n%-28s %12s %14s %14s\n", "case", "libc ns", "string/libc", "text/libc");
        for (const auto& [key, byImpl] : times()) {
            const double libc = timeOf(byImpl, "libc");
            if (libc > 0) {
                std::printf("%-28s %12.1f %14.2f %14.2f\n", key.c_str(), libc,
                            timeOf(byImpl, "string") / libc, timeOf(byImpl, "text") / libc);
            }
        }
    }
};

// One kind's pair of strings, made from the same texts as the others'.
template <class S>
struct Pair {
    S left;
    S right;
};
template <class S>
Pair<S> pairOf(const vyn::bench::CaseTexts& t) {
    if constexpr (std::is_same_v<typename S::Element, wchar_t>) {
        return {S(widened(t.left).c_str()), S(widened(t.right).c_str())};
    } else {
        return {S(t.left.c_str()), S(t.right.c_str())};
    }
}

int libcNoCase(const char* a, const char* b) {
    return strcasecmp(a, b);
}
int libcNoCase(const wchar_t* a, const wchar_t* b) {
    return wcscasecmp(a, b);
}

template <class Compare>
void registerCase(const std::string& name, std::uint32_t size, Compare compare) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [size, compare](benchmark::State& s) { run(s, size, compare); });
}

// The three ways for one kind: against another string, against its text, and the C library's.
template <class S>
void registerKind(const char* kind, std::uint32_t size, const char* flips, const Pair<S>* pair) {
    const std::string prefix = std::string(kind) + "/" + std::to_string(size) + "/" + flips;
    registerCase(prefix + "/string", size,
                 [pair] { return pair->left.compareNoCase(pair->right); });
    registerCase(prefix + "/text", size,
                 [pair] { return pair->left.compareNoCase(pair->right.data()); });
    registerCase(prefix + "/libc", size,
                 [pair] { return libcNoCase(pair->left.data(), pair->right.data()); });
}

struct Inputs {
    explicit Inputs(const vyn::bench::CaseTexts& t)
        : narrow(pairOf<String>(t)), utf8(pairOf<Utf8String>(t)), wide(pairOf<WString>(t)) {}
    Pair<String> narrow;
    Pair<Utf8String> utf8;
    Pair<WString> wide;
};

} // namespace

// An argument left after the benchmark's own options names the character type locale to
// compare in (the "C" locale otherwise), for the walks that other locales take.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (argc > 1 && std::setlocale(LC_CTYPE, argv[1]) == nullptr) {
        std::fprintf(stderr, "no locale %s on this system\n", argv[1]);
        return 1;
    }
    std::vector<std::unique_ptr<Inputs>> inputs;
    for (const std::uint32_t size : kSizes) {
        for (const vyn::bench::FlipKind& flips : vyn::bench::kFlips) {
            inputs.push_back(std::make_unique<Inputs>(vyn::bench::caseTexts(size, flips.flips)));
            const Inputs* in = inputs.back().get();
            registerKind("String", size, flips.name, &in->narrow);
            registerKind("Utf8String", size, flips.name, &in->utf8);
            registerKind("WString", size, flips.name, &in->wide);
        }
    }
    ComparisonRatios reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
