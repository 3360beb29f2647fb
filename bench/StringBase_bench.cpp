// Our string kinds against std::basic_string on the same data, one run. Each benchmark is
// registered for String, std::string, WString and std::wstring; compare the pairs.
#include "qor/StringBase.h"
#include "qor/Utf8ToWide.h"

#include "bench/BenchText.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

namespace qor = vyn::qor;

constexpr std::uint32_t kMiB = 1u << 20;

// The operations whose names differ between the two families; append, assign, copy and find
// are spelled alike.
template <class S, class Arg>
std::int64_t findIn(const S& s, const Arg& what) {
    return static_cast<std::int64_t>(s.find(what, 0));
}
template <class E, class Enc>
std::int64_t findSetIn(const qor::StringBase<E, Enc>& s, const qor::StringBase<E, Enc>& set) {
    return s.findFirstOf(set, 0);
}
template <class E>
std::int64_t findSetIn(const std::basic_string<E>& s, const std::basic_string<E>& set) {
    return static_cast<std::int64_t>(s.find_first_of(set, 0));
}
template <class E, class Enc>
std::int64_t findLastIn(const qor::StringBase<E, Enc>& s, E ch) {
    return s.findLast(ch, qor::StringBase<E, Enc>::npos);
}
template <class E>
std::int64_t findLastIn(const std::basic_string<E>& s, E ch) {
    return static_cast<std::int64_t>(s.rfind(ch));
}

template <class E>
struct Fixture {
    // Letters 'a'..'p' at random and piece lengths 1-16 at random, for the copying benchmarks.
    explicit Fixture(std::uint32_t size) : text(size), pieceLengths(4096) {
        std::mt19937 random(size);
        std::uniform_int_distribution<int> letter('a', 'p');
        for (E& e : text) {
            e = static_cast<E>(letter(random));
        }
        std::uniform_int_distribution<std::uint32_t> length(1, 16);
        for (std::uint32_t& n : pieceLengths) {
            n = length(random);
        }
    }
    std::vector<E> text;
    std::vector<std::uint32_t> pieceLengths;
};

template <class S>
using ElementOf = std::remove_cv_t<std::remove_reference_t<decltype(std::declval<S&>()[0])>>;

template <class S>
void appendShortPieces(benchmark::State& state) {
    using E = ElementOf<S>;
    const Fixture<E> data(kMiB + 16);
    for (auto _ : state) {
        S s;
        std::uint32_t at = 0;
        for (std::size_t piece = 0; at < kMiB; ++piece) {
            const std::uint32_t n = data.pieceLengths[piece % data.pieceLengths.size()];
            s.append(data.text.data() + at, n);
            at += n;
        }
        benchmark::DoNotOptimize(s.data());
    }
}

template <class S>
void assign(benchmark::State& state) {
    using E = ElementOf<S>;
    const auto size = static_cast<std::uint32_t>(state.range(0));
    const Fixture<E> data(size);
    S s;
    for (auto _ : state) {
        s.assign(data.text.data(), size);
        benchmark::DoNotOptimize(s.data());
        benchmark::ClobberMemory();
    }
}

template <class S>
void copy(benchmark::State& state) {
    using E = ElementOf<S>;
    const Fixture<E> data(static_cast<std::uint32_t>(state.range(0)));
    const S source(data.text.data(), static_cast<std::uint32_t>(data.text.size()));
    for (auto _ : state) {
        S c(source);
        benchmark::DoNotOptimize(c.data());
    }
}

// The searches run over shuffled dictionary words (for WString, their characters), whose
// letters repeat no short pattern: one MiB of them, cut into texts of the benchmark's size that
// are searched in turn, one an iteration, so that a text smaller than the whole is not searched
// again until all the others were. The one hit, an element that the words never contain, sits
// at the end of each text (forward searches) or at its start (backward search).
template <class E>
constexpr E kHit = sizeof(E) == 1 ? E('*') : static_cast<E>(0x20AC);

// Exactly `size` elements: the narrow kinds take the bytes (a character cut at the end does
// not matter to a search), WString the characters.
template <class E>
std::vector<E> wordElements(std::size_t size) {
    const std::string utf8 = vyn::bench::shuffledWords(size * sizeof(E) + 8);
    if constexpr (sizeof(E) == 1) {
        return std::vector<E>(utf8.begin(), utf8.begin() + static_cast<std::ptrdiff_t>(size));
    } else {
        const char* first = utf8.data();
        const char* last = first + utf8.size();
        std::vector<E> wide(qor::utf8ToWideLength(first, last));
        qor::utf8ToWide(first, last, wide.data(), wide.data() + wide.size());
        wide.resize(size);
        return wide;
    }
}

template <class S>
class SearchedTexts {
public:
    SearchedTexts(const benchmark::State& state, bool hitAtEnd) {
        using E = ElementOf<S>;
        static const std::vector<E> words = wordElements<E>(kMiB);
        const auto size = static_cast<std::size_t>(state.range(0));
        for (std::size_t at = 0; at + size <= words.size(); at += size) {
            std::vector<E> text(words.begin() + static_cast<std::ptrdiff_t>(at),
                                words.begin() + static_cast<std::ptrdiff_t>(at + size));
            text[hitAtEnd ? size - 1 : 0] = kHit<E>;
            texts_.emplace_back(text.data(), static_cast<std::uint32_t>(size));
        }
    }
    const S& next() {
        const S& text = texts_[next_];
        next_ = next_ + 1 == texts_.size() ? 0 : next_ + 1;
        return text;
    }
    const std::vector<S>& all() const { return texts_; }

private:
    std::vector<S> texts_;
    std::size_t next_ = 0;
};

template <class S>
void findElement(benchmark::State& state) {
    SearchedTexts<S> texts(state, true);
    for (auto _ : state) {
        benchmark::DoNotOptimize(findIn(texts.next(), kHit<ElementOf<S>>));
    }
}

// The needle of each text is its last eight elements.
template <class S>
void findSubstring(benchmark::State& state) {
    SearchedTexts<S> texts(state, true);
    std::vector<S> needles;
    for (const S& s : texts.all()) {
        needles.emplace_back(s.data() + s.size() - 8, 8);
    }
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(findIn(texts.next(), needles[next]));
        next = next + 1 == needles.size() ? 0 : next + 1;
    }
}

template <class S>
void findSet(benchmark::State& state) {
    using E = ElementOf<S>;
    SearchedTexts<S> texts(state, true);
    const E members[] = {E('#'), E('%'), E('&'), kHit<E>};
    const S set(members, 4);
    for (auto _ : state) {
        benchmark::DoNotOptimize(findSetIn(texts.next(), set));
    }
}

template <class S>
void findBackward(benchmark::State& state) {
    SearchedTexts<S> texts(state, false);
    for (auto _ : state) {
        benchmark::DoNotOptimize(findLastIn(texts.next(), kHit<ElementOf<S>>));
    }
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(16)->Arg(1024)->Arg(kMiB);
}

template <class S>
void registerAll(const char* kind) {
    const std::string k(kind);
    benchmark::RegisterBenchmark(("appendShortPieces/" + k).c_str(), appendShortPieces<S>)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("assign/" + k).c_str(), assign<S>)->Apply(sizes);
    benchmark::RegisterBenchmark(("copy/" + k).c_str(), copy<S>)->Apply(sizes);
    benchmark::RegisterBenchmark(("findElement/" + k).c_str(), findElement<S>)->Apply(sizes);
    benchmark::RegisterBenchmark(("findSubstring/" + k).c_str(), findSubstring<S>)->Apply(sizes);
    benchmark::RegisterBenchmark(("findSet/" + k).c_str(), findSet<S>)->Apply(sizes);
    benchmark::RegisterBenchmark(("findBackward/" + k).c_str(), findBackward<S>)->Apply(sizes);
}

const bool registered = [] {
    registerAll<qor::String>("String");
    registerAll<std::string>("std::string");
    registerAll<qor::WString>("WString");
    registerAll<std::wstring>("std::wstring");
    return true;
}();

} // namespace
