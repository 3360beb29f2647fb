// Our string kinds against std::basic_string on the same data, one run. Each benchmark is
// registered for String, std::string, WString and std::wstring; compare the pairs.
#include "qor/StringBase.h"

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
    // Letters 'a'..'p' at random, so that partial matches of a needle are frequent; the hit
    // 'z' sits at the end (forward searches) or at the start (backward search).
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
    // The sizes benchmarked are never 0.
    std::vector<E> withHitAt(std::size_t index) const {
        std::vector<E> result = text;
        if (index < result.size()) {
            result[index] = E('z');
        }
        return result;
    }
    std::vector<E> withHitAtEnd() const { return withHitAt(text.size() - 1); }
    std::vector<E> withHitAtStart() const { return withHitAt(0); }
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

// The benchmark's text with the one 'z' at the end (forward searches) or at the start
// (backward search).
template <class S>
S searchedText(const benchmark::State& state, bool hitAtEnd) {
    const Fixture<ElementOf<S>> data(static_cast<std::uint32_t>(state.range(0)));
    const auto text = hitAtEnd ? data.withHitAtEnd() : data.withHitAtStart();
    return S(text.data(), static_cast<std::uint32_t>(text.size()));
}

template <class S>
void findElement(benchmark::State& state) {
    const S s = searchedText<S>(state, true);
    for (auto _ : state) {
        benchmark::DoNotOptimize(findIn(s, ElementOf<S>('z')));
    }
}

template <class S>
void findSubstring(benchmark::State& state) {
    const S s = searchedText<S>(state, true);
    const std::uint32_t n = s.size() < 8 ? static_cast<std::uint32_t>(s.size()) : 8;
    const S needle(s.data() + s.size() - n, n);
    for (auto _ : state) {
        benchmark::DoNotOptimize(findIn(s, needle));
    }
}

template <class S>
void findSet(benchmark::State& state) {
    using E = ElementOf<S>;
    const S s = searchedText<S>(state, true);
    const E members[] = {E('w'), E('x'), E('y'), E('z')};
    const S set(members, 4);
    for (auto _ : state) {
        benchmark::DoNotOptimize(findSetIn(s, set));
    }
}

template <class S>
void findBackward(benchmark::State& state) {
    const S s = searchedText<S>(state, false);
    for (auto _ : state) {
        benchmark::DoNotOptimize(findLastIn(s, ElementOf<S>('z')));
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
