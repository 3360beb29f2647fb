/*
 * Checks the searches of the string family (for an element, for a substring, for members or
 * non-members of a set, from either end) on each string kind. Fixed tables pin down the edge cases
 * by hand, and seeded random texts are then searched both by the string under test and by
 * std::basic_string, which serves as the oracle. Results are compared as signed 32-bit indices
 * with -1 for a miss, so each comparison with the standard string first maps its npos to -1. The
 * tests share no state: each builds its own strings and its own generator with a fixed seed.
 */
#include "qor/StringBase.h"

#include "tests/qor/StringTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using namespace vyn::qor;
using namespace vyn::qor::testing;

// Empty on purpose: it only carries the type parameter, so every TYPED_TEST below runs once for
// each kind in StringKinds.
template <class S>
class StringSearchTest : public ::testing::Test {};
TYPED_TEST_SUITE(StringSearchTest, StringKinds, KindNames);

// Selects the overload that run() calls. It lets one table hold rows for overloads that take a
// single element and for those that take a whole string.
enum class Op {
    find,
    findNeedle,
    findLast,
    findLastNeedle,
    firstOf,
    firstNotOf,
    lastOf,
    lastNotOf,
    lastOfElement,
    lastNotOfElement,
};

// Largest 32-bit position. A backward search from here covers the whole text and a forward one has
// nothing left to search. Widened to std::size_t it still lies beyond every text used here, so the
// standard string can be given the same value.
constexpr std::uint32_t npos = 0xFFFFFFFF;

// Calls the overload chosen by op. The element overloads use only the first element of arg, so a
// row's one-letter argument serves both forms. The final -2 is neither an index nor the -1 of a
// miss, so an Op without a case could not pass as a result.
template <class S>
std::int32_t run(Op op, const S& s, const S& arg, std::uint32_t pos) {
    // An empty arg has no first element to read, so element 0 stands in; the overloads that take
    // the whole string ignore ch.
    const auto ch = arg.isEmpty() ? typename S::Element(0) : arg[0];
    switch (op) {
    case Op::find:
        return s.find(ch, pos);
    case Op::findNeedle:
        return s.find(arg, pos);
    case Op::findLast:
        return s.findLast(ch, pos);
    case Op::findLastNeedle:
        return s.findLast(arg, pos);
    case Op::firstOf:
        return s.findFirstOf(arg, pos);
    case Op::firstNotOf:
        return s.findFirstNotOf(arg, pos);
    case Op::lastOf:
        return s.findLastOf(arg, pos);
    case Op::lastNotOf:
        return s.findLastNotOf(arg, pos);
    case Op::lastOfElement:
        return s.findLastOf(ch, pos);
    case Op::lastNotOfElement:
        return s.findLastNotOf(ch, pos);
    }
    return -2;
}

TYPED_TEST(StringSearchTest, Table) {
    using S = TypeParam;
    struct Case {
        Op op;
        const char* text;
        const char* arg;
        std::uint32_t pos;
        std::int32_t expected;
    };
    // For the backward searches pos is the highest index at which a match may start, not where it
    // must end: "abab" of "ab" at 1 gives 0, and "hello" of "hello" at 0 still matches. An empty
    // needle is treated differently by direction: forward it is found only at a pos below the size
    // ("abc" at 2 gives 2, at 3 gives -1), backward it is found at pos capped to the size ("hello"
    // at npos gives 5). In "aaab" of "aab" the attempt at 0 fails on its third element, and the
    // search must resume at 1, not after the elements already matched.
    const Case cases[] = {
        {Op::find, "hello", "l", 0, 2},
        {Op::find, "hello", "l", 3, 3},
        {Op::find, "hello", "l", 4, -1},
        {Op::find, "hello", "l", 5, -1},
        {Op::find, "hello", "l", 6, -1},
        {Op::find, "hello", "l", npos, -1},
        {Op::find, "hello", "o", 4, 4},
        {Op::find, "", "a", 0, -1},
        {Op::findNeedle, "abc", "", 0, 0},
        {Op::findNeedle, "abc", "", 2, 2},
        {Op::findNeedle, "abc", "", 3, -1},
        {Op::findNeedle, "", "", 0, -1},
        {Op::findNeedle, "hello", "lo", 0, 3},
        {Op::findNeedle, "hello", "low", 0, -1},
        {Op::findNeedle, "hello", "hello", 0, 0},
        {Op::findNeedle, "hello", "hello!", 0, -1},
        {Op::findNeedle, "hello", "l", 3, 3},
        {Op::findNeedle, "aaab", "aab", 0, 1},
        {Op::findNeedle, "abab", "ab", 1, 2},
        {Op::findNeedle, "hello", "lo", npos, -1},
        {Op::findLast, "hello", "l", npos, 3},
        {Op::findLast, "hello", "l", 2, 2},
        {Op::findLast, "hello", "l", 1, -1},
        {Op::findLast, "hello", "h", 0, 0},
        {Op::findLast, "hello", "o", 5, 4},
        {Op::findLast, "", "a", npos, -1},
        {Op::findLastNeedle, "hello", "l", 1, -1},
        {Op::findLastNeedle, "hello", "ll", npos, 2},
        {Op::findLastNeedle, "hello", "hello!", npos, -1},
        {Op::findLastNeedle, "hello", "hello", 0, 0},
        {Op::findLastNeedle, "hello", "", 3, 3},
        {Op::findLastNeedle, "hello", "", npos, 5},
        {Op::findLastNeedle, "", "", 7, 0},
        {Op::findLastNeedle, "abab", "ab", npos, 2},
        {Op::findLastNeedle, "abab", "ab", 1, 0},
        {Op::firstOf, "hello", "lo", 0, 2},
        {Op::firstOf, "hello", "lo", 4, 4},
        {Op::firstOf, "hello", "", 0, -1},
        {Op::firstOf, "hello", "xyz", 0, -1},
        {Op::firstOf, "hello", "h", 5, -1},
        {Op::firstNotOf, "hello", "he", 0, 2},
        {Op::firstNotOf, "hello", "", 1, 1},
        {Op::firstNotOf, "hello", "helo", 0, -1},
        {Op::firstNotOf, "hello", "", 5, -1},
        {Op::lastOf, "hello", "el", npos, 3},
        {Op::lastOf, "hello", "el", 1, 1},
        {Op::lastOf, "hello", "", npos, -1},
        {Op::lastOf, "", "a", npos, -1},
        {Op::lastNotOf, "hello", "lo", npos, 1},
        {Op::lastNotOf, "hello", "", 2, 2},
        {Op::lastNotOf, "hello", "helo", npos, -1},
        {Op::lastNotOf, "", "", npos, -1},
        {Op::lastOfElement, "hello", "l", npos, 3},
        {Op::lastOfElement, "hello", "h", 0, 0},
        {Op::lastOfElement, "hello", "z", npos, -1},
        {Op::lastNotOfElement, "hello", "o", npos, 3},
        {Op::lastNotOfElement, "hello", "l", 3, 1},
        {Op::lastNotOfElement, "aaa", "a", npos, -1},
        {Op::lastNotOfElement, "", "a", npos, -1},
    };
    for (const Case& c : cases) {
        // A scoped enum has no stream output of its own, so the operation appears as its number in
        // declaration order, with find as 0.
        SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(c.op) << " in '" << c.text
                                          << "' of '" << c.arg << "' at " << c.pos);
        // make() measures the literals up to their first NUL, so the rows of this table cannot
        // hold embedded NULs; the next test builds its text with an explicit size instead.
        EXPECT_EQ(run(c.op, make<S>(c.text), make<S>(c.arg), c.pos), c.expected);
    }
}

// Elements with the top bit set must match only themselves, whatever the element's signedness;
// a NUL inside the text is an element like any other.
TYPED_TEST(StringSearchTest, HighAndNulElements) {
    using S = TypeParam;
    using E = typename S::Element;
    const E high = sizeof(E) == 1 ? static_cast<E>(0xFFu) : static_cast<E>(0xFFFFFFFFu);
    const E top = sizeof(E) == 1 ? static_cast<E>(0x80u) : static_cast<E>(0x80000000u);
    // Indices for the expectations below: 0 is 'a', 1 is top, 2 is NUL, 3 is high, 4 is 'b', 5 is
    // high.
    const E text[] = {E('a'), top, E(0), high, E('b'), high};
    const S s(text, 6);
    EXPECT_EQ(s.find(high, 0), 3);
    EXPECT_EQ(s.find(top, 0), 1);
    EXPECT_EQ(s.find(E(0), 0), 2);
    EXPECT_EQ(s.findLast(high, npos), 5);
    // The needle is the pair NUL, high. It begins with a NUL, so a comparison that stopped there
    // would not check the second element.
    EXPECT_EQ(s.findLast(S(text + 2, 2), npos), 2);
    // S(1, high) is a string of one copy of high, used as a one-member set.
    EXPECT_EQ(s.findFirstOf(S(1, high), 0), 3);
    // The set is 'a', top and NUL, which covers indices 0 to 2, so the first non-member is high at
    // 3.
    EXPECT_EQ(s.findFirstNotOf(S(text, 3), 0), 3);
    // Index 5 holds high itself, so the search steps back to 'b' at 4.
    EXPECT_EQ(s.findLastNotOf(high, npos), 4);
    EXPECT_EQ(s.findLastOf(S(1, E(0)), npos), 2);
}

TYPED_TEST(StringSearchTest, HasEmbeddedNul) {
    using S = TypeParam;
    struct Case {
        const char* text;
        // Given separately because the length of the literal cannot be measured when it contains a
        // NUL.
        std::uint32_t size;
        bool expected;
    };
    // Only elements within the size count: "abc" with size 3 has none despite its terminator,
    // while "ab\0" with size 3 ends in a NUL that belongs to the text.
    const Case cases[] = {
        {"", 0, false}, {"abc", 3, false}, {"a\0b", 3, true}, {"\0", 1, true}, {"ab\0", 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const Std<S> text = widen<S>(c.text, c.size);
        EXPECT_EQ(S(text.data(), c.size).hasEmbeddedNul(), c.expected);
    }
}

// Every search against its std::basic_string counterpart on random text over a small
// alphabet, so that hits, near misses and repeated prefixes are frequent.
TYPED_TEST(StringSearchTest, MatchesStandardString) {
    using S = TypeParam;
    using E = typename S::Element;
    const E alphabet[] = {E('a'), E('b'), E(0),
                          sizeof(E) == 1 ? static_cast<E>(0xE9u) : static_cast<E>(0x10FFFFu)};
    std::mt19937 random(7u);
    // The bound is inclusive, so pick(3) yields 0 to 3 and indexes the whole four-element
    // alphabet.
    auto pick = [&random](std::uint32_t bound) {
        return std::uniform_int_distribution<std::uint32_t>(0, bound)(random);
    };
    // The size runs from 0 to maxSize, so empty texts and empty arguments occur among the rounds
    // too.
    auto generate = [&](std::uint32_t maxSize) {
        Std<S> text(pick(maxSize), E(0));
        for (E& e : text) {
            e = alphabet[pick(3)];
        }
        return text;
    };
    auto expected = [](std::size_t result) {
        return result == Std<S>::npos ? -1 : static_cast<std::int32_t>(result);
    };
    for (int round = 0; round < 2000; ++round) {
        const Std<S> text = generate(12);
        const Std<S> arg = generate(3);
        const S s(text.data(), static_cast<std::uint32_t>(text.size()));
        const S a(arg.data(), static_cast<std::uint32_t>(arg.size()));
        const auto size = static_cast<std::uint32_t>(text.size());
        // The start, a random place, the end, one past the end and the maximum, so that both
        // in-range and out-of-range positions are covered in each round.
        const std::uint32_t positions[] = {0, pick(size), size, size + 1, npos};
        for (const std::uint32_t pos : positions) {
            SCOPED_TRACE(::testing::Message() << "round " << round << " pos " << pos);
            const E ch = arg.empty() ? E('a') : arg[0];
            EXPECT_EQ(s.find(ch, pos), expected(text.find(ch, pos)));
            // The one deliberate difference from the standard string: for an empty needle at pos
            // == size, std::basic_string returns size, while this family returns -1. A non-empty
            // needle misses at such positions in both, so the condition changes nothing else.
            EXPECT_EQ(s.find(a, pos), pos >= size ? -1 : expected(text.find(arg, pos)));
            EXPECT_EQ(s.findLast(ch, pos), expected(text.rfind(ch, pos)));
            EXPECT_EQ(s.findLast(a, pos), expected(text.rfind(arg, pos)));
            EXPECT_EQ(s.findFirstOf(a, pos), expected(text.find_first_of(arg, pos)));
            EXPECT_EQ(s.findFirstNotOf(a, pos), expected(text.find_first_not_of(arg, pos)));
            EXPECT_EQ(s.findLastOf(a, pos), expected(text.find_last_of(arg, pos)));
            EXPECT_EQ(s.findLastNotOf(a, pos), expected(text.find_last_not_of(arg, pos)));
            // The single-element overloads are held to the set overloads with a one-member set,
            // which the lines above have just compared with the standard string for other sets.
            EXPECT_EQ(s.findLastOf(ch, pos), s.findLastOf(S(1, ch), pos));
            EXPECT_EQ(s.findLastNotOf(ch, pos), s.findLastNotOf(S(1, ch), pos));
        }
    }
}

// The values a set lookup must tell apart: for the narrow kinds every byte, whatever char's
// signedness; for WString also values above 255, among them ones whose low byte is that of a
// small value and ones that are negative where wchar_t is signed.
template <class E>
std::vector<E> distinctValues() {
    std::vector<E> values;
    for (std::uint32_t v = 0; v < 256; ++v) {
        // For a signed char 0xE9 becomes negative, while in a wider element it stays 233; either
        // way the entry at index v stands for byte v.
        values.push_back(static_cast<E>(static_cast<unsigned char>(v)));
    }
    // Narrowed to one byte these values would repeat earlier ones (0x100 would become 0), and the
    // list must stay free of duplicates.
    if constexpr (sizeof(E) > 1) {
        for (const std::uint32_t v :
             {0x100u, 0x141u, 0x1FFu, 0xE9u + 0x10000u, 0x10FFFFu, 0x7FFFFFFFu, 0x80000000u,
              0x80000041u, 0xFFFFFF00u, 0xFFFFFFFFu}) {
            values.push_back(static_cast<E>(v));
        }
    }
    return values;
}

// Runs the four set searches on the same text and set in both string types and compares the
// results. The callers pass a non-empty text, so size - 1 is its last index.
template <class S>
void expectSetSearchesAsStandard(const Std<S>& text, const Std<S>& set) {
    const S s(text.data(), static_cast<std::uint32_t>(text.size()));
    const S members(set.data(), static_cast<std::uint32_t>(set.size()));
    auto expected = [](std::size_t result) {
        return result == Std<S>::npos ? -1 : static_cast<std::int32_t>(result);
    };
    const auto size = static_cast<std::uint32_t>(text.size());
    // At 0 a backward search sees only the first element, and at npos a forward search sees none,
    // so both directions meet their shortest and longest ranges.
    for (const std::uint32_t pos : {0u, size / 2, size - 1, npos}) {
        SCOPED_TRACE(pos);
        EXPECT_EQ(s.findFirstOf(members, pos), expected(text.find_first_of(set, pos)));
        EXPECT_EQ(s.findFirstNotOf(members, pos), expected(text.find_first_not_of(set, pos)));
        EXPECT_EQ(s.findLastOf(members, pos), expected(text.find_last_of(set, pos)));
        EXPECT_EQ(s.findLastNotOf(members, pos), expected(text.find_last_not_of(set, pos)));
    }
}

// Each value alone as a set, and as the one value missing from a set of all the others, over a
// text holding every value twice in a shuffled order: a lookup that confuses two values, or
// reads one through the wrong sign, finds the wrong place.
TYPED_TEST(StringSearchTest, SetsTellEveryValueApart) {
    using S = TypeParam;
    using E = typename S::Element;
    const std::vector<E> values = distinctValues<E>();
    Std<S> text(values.begin(), values.end());
    // With two copies of each value, the forward and backward searches for one value must stop at
    // different places.
    text += text;
    std::mt19937 random(11u);
    std::shuffle(text.begin(), text.end(), random);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The cast sign-extends a negative element, so byte 0xFF of a signed char is reported as
        // 4294967295.
        SCOPED_TRACE(::testing::Message() << "value " << static_cast<std::uint32_t>(values[i]));
        Std<S> others(values.begin(), values.end());
        // others starts in the same order as values, so position i holds values[i]. As the values
        // are distinct, removing it leaves a set that lacks exactly that value, and the "not of"
        // searches must then find it.
        others.erase(i, 1);
        expectSetSearchesAsStandard<S>(text, Std<S>(1, values[i]));
        expectSetSearchesAsStandard<S>(text, others);
    }
    // Small sets that straddle the signed boundary and the table's end.
    const E straddling[] = {E(0), static_cast<E>(0x7Fu), static_cast<E>(0x80u),
                            static_cast<E>(0xFFu), values.back()};
    expectSetSearchesAsStandard<S>(text, Std<S>(straddling, 5));
    // The last three values: 0xFD, 0xFE and 0xFF for the narrow kinds, and 0x80000041, 0xFFFFFF00
    // and 0xFFFFFFFF for WString.
    expectSetSearchesAsStandard<S>(text, Std<S>(values.end() - 3, values.end()));
}

// Substring search over texts long enough for the window search to take over from the
// candidate search, on alphabets from two elements up (frequent false candidates) and, for
// WString, of values that share their low byte (hash collisions in every window), with
// needles from 2 elements to past the window search's limit, taken from the text (hits) or
// made up (mostly misses).
TYPED_TEST(StringSearchTest, LongTextsMatchStandardString) {
    using S = TypeParam;
    using E = typename S::Element;
    const bool wide = sizeof(E) > 1;
    // In the third alphabet the wide values all end in the byte 0x61. For the narrow kinds its
    // third entry is 'a' again, so 'a' makes up about half of the text, and 0xE1 differs from it
    // only in the top bit.
    const std::vector<std::vector<E>> alphabets = {
        {E('a'), E('b')},
        {E('a'), E('b'), E('c'), E(0)},
        {E('a'), static_cast<E>(wide ? 0x161u : 0xE1u), static_cast<E>(wide ? 0x80000061u : 0x61u),
         static_cast<E>(wide ? 0xFFFFFF61u : 0xFFu)},
        {E('a'), E('b'), E('c'), E('d'), E('e'), E('f'), E('g'), E('h'), E('i'), E('j'), E('k'),
         E('l'), E('m'), E('n'), E('o'), E('p')},
    };
    const std::uint32_t needleSizes[] = {2, 3, 5, 8, 17, 40, 255, 256, 300};
    std::mt19937 random(13u);
    auto pick = [&random](std::size_t bound) {
        return std::uniform_int_distribution<std::size_t>(0, bound)(random);
    };
    auto expected = [](std::size_t result) {
        return result == Std<S>::npos ? -1 : static_cast<std::int32_t>(result);
    };
    for (const std::vector<E>& alphabet : alphabets) {
        for (int round = 0; round < 40; ++round) {
            // Between 200 and 3200 elements, so a 300-element needle size can exceed the whole
            // text.
            Std<S> text(200 + pick(3000), E(0));
            for (E& e : text) {
                e = alphabet[pick(alphabet.size() - 1)];
            }
            const S s(text.data(), static_cast<std::uint32_t>(text.size()));
            for (const std::uint32_t m : needleSizes) {
                // substr stops at the end of the text, so the needle may be shorter than m: from
                // index 190 of a 200-element text, m = 40 gives 10 elements. The start is at most
                // the last index, so the needle has at least one element and needle.size() - 1
                // below cannot wrap.
                Std<S> needle = text.substr(pick(text.size() - 1), m);
                // About half of the needles get one element redrawn. The draw may pick the same
                // value, or the changed needle may occur elsewhere, so a miss is not assumed and
                // the standard string decides.
                if (pick(1) == 0) {
                    needle[pick(needle.size() - 1)] = alphabet[pick(alphabet.size() - 1)];
                }
                const S n(needle.data(), static_cast<std::uint32_t>(needle.size()));
                // Both positions lie inside the text and the needle is never empty, so the
                // standard result applies as it is, without the exception for an empty needle at
                // the end. The random position may lie past the place the needle was taken from,
                // which turns some hits into later hits or misses.
                for (const std::size_t pos : {std::size_t{0}, pick(text.size() - 1)}) {
                    SCOPED_TRACE(::testing::Message()
                                 << "alphabet " << alphabet.size() << " round " << round
                                 << " needle " << needle.size() << " pos " << pos);
                    EXPECT_EQ(s.find(n, static_cast<std::uint32_t>(pos)),
                              expected(text.find(needle, pos)));
                }
            }
        }
    }
}

} // namespace
