// FindFiles::find against glob itself on the same directory in one run: the pattern "*.txt" over
// 5,000 files named after real French and German words (ASCII ones, as file names mostly are),
// 4,000 of them matching and 1,000 ending in other extensions. glob's side is glob and globfree,
// which is what find is built on; find adds the conversion of each path to a WString and the
// list. The program ends with a table of find's time divided by glob's (1 is the limit).
//
// Everything happens in one fresh directory under TMPDIR (or /tmp), removed at the end.
#include "qor/osdep/FindFiles.h"

#include "bench/BenchDirectory.h"
#include "bench/BenchText.h"
#include "bench/RatioReporter.h"

#include <benchmark/benchmark.h>
#include <glob.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vyn::qor::WString;

constexpr std::size_t kNames = 5000;
constexpr std::size_t kMatching = 4000;

[[nodiscard]] bool isPlainName(const std::string& word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        const auto code = static_cast<unsigned char>(c);
        return code > 0x20 && code < 0x7F && c != '/' && c != '*' && c != '?' && c != '[' &&
               c != '\\';
    });
}

class Workspace {
public:
    Workspace() : root_(vyn::bench::freshDirectory("qor-find-bench")) {
        std::vector<std::string> words;
        for (const std::string& word : vyn::bench::loadWords()) {
            if (isPlainName(word)) {
                words.push_back(word);
            }
        }
        std::mt19937 random(20270102);
        std::shuffle(words.begin(), words.end(), random);
        const char* const others[] = {".log", ".dat", ".txt.bak"};
        for (std::size_t i = 0; i < kNames; ++i) {
            // The index keeps names unique where the two lists share a word.
            const std::string extension = i % 5 != 4 ? ".txt" : others[(i / 5) % 3];
            std::ofstream(root_ / (words[i] + "-" + std::to_string(i) + extension));
        }
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    ~Workspace() { fs::remove_all(root_); }

    [[nodiscard]] std::string pattern() const { return (root_ / "*.txt").string(); }

private:
    fs::path root_;
};

const Workspace* workspace = nullptr;

void findQor(benchmark::State& state) {
    const std::string narrow = workspace->pattern();
    const WString pattern(narrow.data(), static_cast<std::uint32_t>(narrow.size()));
    const vyn::qor::osdep::FindFiles finder;
    for (auto _ : state) {
        const vyn::qor::osdep::WStringList found = finder.find(pattern);
        if (found.size() != kMatching) {
            state.SkipWithError("find listed another count");
            break;
        }
        benchmark::DoNotOptimize(found.begin());
    }
}

void findGlob(benchmark::State& state) {
    const std::string pattern = workspace->pattern();
    for (auto _ : state) {
        glob_t found{};
        const int status = ::glob(pattern.c_str(), 0, nullptr, &found);
        if (status != 0 || found.gl_pathc != kMatching) {
            state.SkipWithError("glob listed another count");
            ::globfree(&found);
            break;
        }
        benchmark::DoNotOptimize(found.gl_pathv);
        ::globfree(&found);
    }
}

// find's time divided by glob's for each case that both ran.
class FindRatios : public vyn::bench::RatioReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-24s %14s %14s %10s\n", "case", "qor us", "glob us", "qor/glob");
        for (const auto& [key, byImplementation] : times()) {
            const double ours = timeOf(byImplementation, "qor");
            const double theirs = timeOf(byImplementation, "glob");
            if (ours > 0 && theirs > 0) {
                std::printf("%-24s %14.1f %14.1f %10.3f\n", key.c_str(), ours, theirs,
                            ours / theirs);
            }
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const Workspace space;
    workspace = &space;
    benchmark::RegisterBenchmark("find_txt_5000/qor", findQor)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("find_txt_5000/glob", findGlob)->Unit(benchmark::kMicrosecond);
    FindRatios reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
