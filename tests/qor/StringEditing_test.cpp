/*
 * Drives the editing operations of the string template (erase, replace, substring, copyOut,
 * resize, clear) through tables of cases and a random walk, once for each type in StringKinds. A
 * case usually builds a fresh string, applies one edit, then compares the text with a literal or
 * with a std::basic_string given the same edit. Capacity and the terminator behind the last
 * element are checked as well, since neither shows in the text. Failing edits are compared with a
 * Snapshot taken beforehand, so it must be taken before the call. The expected line numbers and
 * capacities are part of the contract tested here, so a change in the string code that moves them
 * has to be matched in the tables.
 */
#include "qor/StringBase.h"

#include "tests/qor/StringTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <string>

namespace {

using namespace vyn::qor;
using namespace vyn::qor::testing;

// Holds no state: the tests build their own strings, and the fixture serves to carry the string
// type in as TypeParam.
template <class S>
class StringEditingTest : public ::testing::Test {};
TYPED_TEST_SUITE(StringEditingTest, StringKinds, KindNames);

// Used in two roles. As a count it means "up to the end", and as an offset it is out of range for
// the strings here. It can also be passed to std::basic_string as a count, because that class
// clamps a count larger than the rest of the text.
constexpr std::uint32_t npos = 0xFFFFFFFF;
// Zero can mark success because the rows that expect an error carry a nonzero line.
constexpr std::int32_t kOk = 0;

// Failure traces print the enumerator as an integer, so its position here is the number to look
// up: 0 is erase, 4 is copyOut.
enum class Op { erase, replace, replacePiece, substring, copyOut };

// Runs one edit and returns what it produced: the edited text, or the substring or the elements
// copied out. The string `s` is edited in place.
template <class S>
Std<S> run(Op op, S& s, std::uint32_t pos, std::uint32_t count, const S& other,
           std::uint32_t otherPos, std::uint32_t otherCount) {
    using E = typename S::Element;
    // Operations take just the arguments they need; erase, substring and copyOut ignore `other`
    // and its offsets, and replace ignores the two offsets.
    switch (op) {
    case Op::erase:
        s.erase(pos, count);
        return content(s);
    case Op::replace:
        s.replace(pos, count, other);
        return content(s);
    case Op::replacePiece:
        s.replace(pos, count, other, otherPos, otherCount);
        return content(s);
    case Op::substring: {
        // A substring gets a block of exactly its own size, with the terminator not counted in the
        // capacity.
        const S piece = s.substring(pos, count);
        EXPECT_EQ(piece.capacity(), piece.size());
        EXPECT_EQ(piece.data()[piece.size()], E(0));
        return content(piece);
    }
    case Op::copyOut: {
        // A sentinel after the copy shows that no NUL is written.
        Std<S> out(s.size() + 1, E('#'));
        // The extra element in `out` keeps both ends valid: &out[0] exists for an empty source,
        // and a full copy of "hello" returns 5, so out[5] is still inside the buffer and must hold
        // the sentinel.
        const std::uint32_t n = s.copyOut(&out[0], count, pos);
        EXPECT_EQ(out[n], E('#'));
        return out.substr(0, n);
    }
    }
    // Each enumerator returns inside the switch, so this serves a value outside the enum and gives
    // the function a result on that path.
    return {};
}

// Offsets 0, inside, at the size, one past it and npos, for every edit. `line` is kOk, or the
// line the OutOfRange2 must record; then the string must be unchanged.
TYPED_TEST(StringEditingTest, OffsetTable) {
    using S = TypeParam;
    // `expected` is compared just when `line` is kOk; rows that expect an error leave it empty.
    struct Case {
        Op op;
        const char* text;
        std::uint32_t pos;
        std::uint32_t count;
        const char* other;
        std::uint32_t otherPos;
        std::uint32_t otherCount;
        const char* expected;
        std::int32_t line;
    };
    // An offset equal to the size is valid and one past it is an error, even with a count of 0.
    // Counts are clamped to what is left: erasing npos elements at 2 in "hello" leaves "he",
    // although the 32-bit sum 2 + 0xFFFFFFFF wraps to 1, so clamping must compare the count with
    // size - pos. For replacePiece both offsets obey the rule and report the same line: "abcd" at
    // 0, 1 with "XYZ" from 1, 1 gives "Ybcd", while a piece offset of 4 in "XYZ" fails.
    const Case cases[] = {
        {Op::erase, "hello", 0, 2, "", 0, 0, "llo", kOk},
        {Op::erase, "hello", 1, 2, "", 0, 0, "hlo", kOk},
        {Op::erase, "hello", 2, npos, "", 0, 0, "he", kOk},
        {Op::erase, "hello", 1, 100, "", 0, 0, "h", kOk},
        {Op::erase, "hello", 0, npos, "", 0, 0, "", kOk},
        {Op::erase, "hello", 0, 0, "", 0, 0, "hello", kOk},
        {Op::erase, "hello", 5, 3, "", 0, 0, "hello", kOk},
        {Op::erase, "hello", 5, npos, "", 0, 0, "hello", kOk},
        {Op::erase, "hello", 6, 0, "", 0, 0, "", 1355},
        {Op::erase, "hello", npos, npos, "", 0, 0, "", 1355},
        {Op::erase, "", 0, npos, "", 0, 0, "", kOk},
        {Op::erase, "", 1, 0, "", 0, 0, "", 1355},
        {Op::replace, "abcd", 1, 2, "XYZ", 0, 0, "aXYZd", kOk},
        {Op::replace, "abcd", 1, 100, "XYZ", 0, 0, "aXYZ", kOk},
        {Op::replace, "abcd", 1, 3, "XYZ", 0, 0, "aXYZ", kOk},
        {Op::replace, "abcd", 0, 0, "XYZ", 0, 0, "XYZabcd", kOk},
        {Op::replace, "abcd", 0, npos, "XYZ", 0, 0, "XYZ", kOk},
        {Op::replace, "abcd", 4, 0, "XYZ", 0, 0, "abcdXYZ", kOk},
        {Op::replace, "abcd", 4, npos, "XYZ", 0, 0, "abcdXYZ", kOk},
        {Op::replace, "abcd", 1, 2, "", 0, 0, "ad", kOk},
        {Op::replace, "abcd", 0, 4, "X", 0, 0, "X", kOk},
        {Op::replace, "", 0, 0, "XYZ", 0, 0, "XYZ", kOk},
        {Op::replace, "abcd", 5, 0, "XYZ", 0, 0, "", 1391},
        {Op::replace, "abcd", npos, 0, "XYZ", 0, 0, "", 1391},
        {Op::replacePiece, "abcd", 0, 1, "XYZ", 1, 1, "Ybcd", kOk},
        {Op::replacePiece, "abcd", 1, 1, "XYZ", 1, npos, "aYZcd", kOk},
        {Op::replacePiece, "abcd", 1, 1, "XYZ", 0, 100, "aXYZcd", kOk},
        {Op::replacePiece, "abcd", 0, 1, "XYZ", 3, npos, "bcd", kOk},
        {Op::replacePiece, "abcd", 4, 0, "XYZ", 2, 1, "abcdZ", kOk},
        {Op::replacePiece, "abcd", 0, 1, "XYZ", 4, 0, "", 1391},
        {Op::replacePiece, "abcd", 0, 1, "XYZ", npos, 0, "", 1391},
        {Op::replacePiece, "abcd", 5, 1, "XYZ", 4, 0, "", 1391},
        {Op::substring, "hello", 0, 3, "", 0, 0, "hel", kOk},
        {Op::substring, "hello", 2, npos, "", 0, 0, "llo", kOk},
        {Op::substring, "hello", 1, 100, "", 0, 0, "ello", kOk},
        {Op::substring, "hello", 1, 0xFFFFFFFE, "", 0, 0, "ello", kOk},
        {Op::substring, "hello", 5, npos, "", 0, 0, "", kOk},
        {Op::substring, "hello", 6, 0, "", 0, 0, "", 699},
        {Op::substring, "hello", npos, npos, "", 0, 0, "", 699},
        {Op::copyOut, "hello", 1, 3, "", 0, 0, "ell", kOk},
        {Op::copyOut, "hello", 0, npos, "", 0, 0, "hello", kOk},
        {Op::copyOut, "hello", 3, 10, "", 0, 0, "lo", kOk},
        {Op::copyOut, "hello", 2, 0, "", 0, 0, "", kOk},
        {Op::copyOut, "hello", 5, 3, "", 0, 0, "", kOk},
        {Op::copyOut, "hello", 6, 3, "", 0, 0, "", 1183},
        {Op::copyOut, "hello", npos, 3, "", 0, 0, "", 1183},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(c.op) << " on '" << c.text
                                          << "' at " << c.pos << ", " << c.count << " with '"
                                          << c.other << "' " << c.otherPos << ", " << c.otherCount);
        S s = make<S>(c.text);
        const S other = make<S>(c.other);
        if (c.line == kOk) {
            EXPECT_EQ(run(c.op, s, c.pos, c.count, other, c.otherPos, c.otherCount),
                      widen<S>(c.expected));
            // Checked for the reading operations too, where `s` must still be terminated as
            // before.
            EXPECT_EQ(s.data()[s.size()], typename S::Element(0));
            continue;
        }
        // Taken after the string is built and before the edit, as it is the reference for the
        // "unchanged" check below.
        const Snapshot<S> before(s);
        expectOffsetError([&] { run(c.op, s, c.pos, c.count, other, c.otherPos, c.otherCount); },
                          c.line);
        expectUnchanged(before, s);
    }
}

// Text of n distinct-looking elements, and a string of it with the given capacity.
template <class S>
Std<S> letters(std::uint32_t n, char first = 'a') {
    // The letters repeat after 26 elements. A different `first` makes inserted text
    // distinguishable from the text it goes into: letters(3) is "abc", letters(3, 'A') is "ABC".
    Std<S> text;
    for (std::uint32_t i = 0; i < n; ++i) {
        text.push_back(static_cast<typename S::Element>(first + static_cast<char>(i % 26)));
    }
    return text;
}
// The expectation on the capacity guards the premise of the callers: their expected capacities
// follow from this starting value. Callers pass a capacity no smaller than the text.
template <class S>
S withCapacity(const Std<S>& text, std::uint32_t capacity) {
    S s(text.data(), static_cast<std::uint32_t>(text.size()));
    s.reserve(capacity);
    EXPECT_EQ(s.capacity(), capacity);
    return s;
}

// The capacity each edit leaves: the reuse rule (kept while size <= capacity <= 2 size, else
// an exact fit) where refit is 1 or replace changes the size, the growth of append where
// resize lengthens. The content is checked against std::basic_string doing the same.
TYPED_TEST(StringEditingTest, CapacityAfterEdit) {
    using S = TypeParam;
    using E = typename S::Element;
    enum class Edit { erase, clear, resize, replace };
    // `pos` and `count` have the meaning they have in the edit itself; clear uses neither.
    // `otherLength` matters to replace alone, and `refit` is passed to the other three edits.
    struct Case {
        Edit edit;
        std::uint32_t length;
        std::uint32_t capacity;
        std::uint32_t pos; // resize: the new size
        std::uint32_t count;
        std::uint32_t otherLength;
        std::int32_t refit;
        std::uint32_t expectedCapacity;
    };
    // The limit is twice the new size, inclusive: with 10 elements left a capacity of 20 stays, 21
    // becomes 10. Erasing 6 of 10 leaves 4, and 10 > 8, so the block shrinks to 4. Lengthening by
    // resize does not trim: going from 5 to 9 in a block of 20 keeps it, although 20 > 18. In that
    // it differs from replace, which does trim when it grows the text.
    const Case cases[] = {
        {Edit::erase, 10, 100, 0, 0, 0, 1, 10},  // erasing nothing still refits
        {Edit::erase, 10, 100, 0, 0, 0, 0, 100}, // unless refit is not 1
        {Edit::erase, 10, 100, 0, 0, 0, 2, 100},
        {Edit::erase, 10, 100, 0, 0, 0, -1, 100},
        {Edit::erase, 10, 20, 0, 0, 0, 1, 20},
        {Edit::erase, 10, 21, 0, 0, 0, 1, 10},
        {Edit::erase, 10, 10, 3, 5, 0, 1, 10}, // 5 left, 10 <= 2 * 5
        {Edit::erase, 10, 10, 2, 6, 0, 1, 4},
        {Edit::erase, 10, 10, 0, npos, 0, 1, 0},
        {Edit::clear, 10, 10, 0, 0, 0, 1, 0},
        {Edit::clear, 0, 0, 0, 0, 0, 1, 0},
        {Edit::clear, 10, 10, 0, 0, 0, 0, 10},
        {Edit::resize, 10, 100, 10, 0, 0, 1, 100}, // same size: nothing at all
        {Edit::resize, 10, 100, 4, 0, 0, 1, 4},
        {Edit::resize, 10, 100, 4, 0, 0, 0, 100},
        {Edit::resize, 5, 5, 6, 0, 0, 1, 12}, // append's doubling of the required 6
        {Edit::resize, 5, 5, 6, 0, 0, 0, 12},
        {Edit::resize, 5, 20, 9, 0, 0, 1, 20},
        {Edit::replace, 4, 4, 1, 1, 3, 1, 6},     // grows to exactly the new size
        {Edit::replace, 4, 10, 1, 1, 3, 1, 10},   // 6 <= 10 <= 12: kept
        {Edit::replace, 4, 100, 1, 1, 3, 1, 6},   // growing into a block too large trims it
        {Edit::replace, 10, 10, 0, 8, 1, 1, 3},   // shrinking below half trims
        {Edit::replace, 10, 10, 0, 4, 1, 1, 10},  // 7 left, 10 <= 14: kept
        {Edit::replace, 4, 100, 0, 2, 2, 1, 100}, // k by k: the block is left alone
        {Edit::replace, 0, 100, 0, 0, 0, 1, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "edit " << static_cast<int>(c.edit) << " length " << c.length
                     << " capacity " << c.capacity << " at " << c.pos << ", " << c.count
                     << " other " << c.otherLength << " refit " << c.refit);
        // The reference text starts equal to the string and goes through the same edit, so the
        // rows need to state capacities and no text.
        Std<S> expected = letters<S>(c.length);
        S s = withCapacity<S>(expected, c.capacity);
        const Std<S> otherText = letters<S>(c.otherLength, 'A');
        const S other(otherText.data(), c.otherLength);
        switch (c.edit) {
        case Edit::erase:
            s.erase(c.pos, c.count, c.refit);
            expected.erase(c.pos, c.count);
            break;
        case Edit::clear:
            s.clear(c.refit);
            expected.clear();
            break;
        case Edit::resize:
            // '#' does not occur in the letters, so a filled element cannot be mistaken for an old
            // one.
            s.resize(c.pos, E('#'), c.refit);
            expected.resize(c.pos, E('#'));
            break;
        case Edit::replace:
            s.replace(c.pos, c.count, other);
            expected.replace(c.pos, c.count, otherText);
            break;
        }
        EXPECT_EQ(content(s), expected);
        EXPECT_EQ(s.capacity(), c.expectedCapacity);
        EXPECT_EQ(s.data()[s.size()], E(0));
    }
}

// Replacing with pieces of the string's own text works as if the text had been copied first;
// under ASan this also shows that no freed or moved block is read.
TYPED_TEST(StringEditingTest, ReplaceWithItself) {
    using S = TypeParam;
    // The text is "abc" throughout; the capacity decides whether the edit can work in place or
    // needs another block.
    struct Case {
        std::uint32_t capacity;
        std::uint32_t pos;
        std::uint32_t count;
        std::uint32_t otherPos;
        std::uint32_t otherCount;
        const char* expected;
    };
    // Replacing 1 element at 1 by the whole text gives "a" + "abc" + "c" = "aabcc". Those 5
    // elements do not fit a capacity of 3, so the source must outlive the move to a new block.
    // With capacity 6 they fit and the block is kept (5 <= 6 <= 10), so the source overlaps the
    // tail being shifted. With 100 the text fits but the reuse rule asks for a smaller block.
    const Case cases[] = {
        {3, 0, 1, 0, npos, "abcbc"},   {3, 1, 1, 0, npos, "aabcc"}, {3, 0, npos, 0, npos, "abc"},
        {3, 3, 0, 0, npos, "abcabc"},  {3, 0, 2, 2, 1, "cc"},       {3, 1, 2, 0, 1, "aa"},
        {100, 0, 1, 0, npos, "abcbc"}, {6, 0, 1, 0, npos, "abcbc"}, {3, 0, 3, 1, 2, "bc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "capacity " << c.capacity << " at " << c.pos << ", " << c.count << " from "
                     << c.otherPos << ", " << c.otherCount);
        S s = withCapacity<S>(widen<S>("abc"), c.capacity);
        s.replace(c.pos, c.count, s, c.otherPos, c.otherCount);
        EXPECT_EQ(content(s), widen<S>(c.expected));
        EXPECT_EQ(s.data()[s.size()], typename S::Element(0));
    }
    S s = make<S>("abc");
    // The overload without a piece range has to handle the same aliasing.
    s.replace(1, 1, s);
    EXPECT_EQ(content(s), widen<S>("aabcc"));
}

// Source and destination overlap, in both directions, so the copy must behave like memmove. Moving
// "hel" one place up gives "hhelo", where a plain front-to-back loop would smear the 'h' into
// "hhhho". Moving "llo" to the front gives "llolo", which a back-to-front loop would spoil. The
// size stays 5 in both.
TYPED_TEST(StringEditingTest, CopyOutIntoItsOwnBlock) {
    using S = TypeParam;
    S s = make<S>("hello");
    EXPECT_EQ(s.copyOut(s.data() + 1, 3, 0), 3u);
    EXPECT_EQ(content(s), widen<S>("hhelo"));
    // The first copy changed the text, so the string is set up again for the opposite direction.
    s = make<S>("hello");
    EXPECT_EQ(s.copyOut(s.data(), npos, 2), 3u);
    EXPECT_EQ(content(s), widen<S>("llolo"));
}

TYPED_TEST(StringEditingTest, EraseRange) {
    using S = TypeParam;
    using E = typename S::Element;
    S s = withCapacity<S>(widen<S>("hello"), 100);
    // Pointers taken before the erase cannot be used afterwards: 3 elements remain and 100 > 6, so
    // the text moves to another block. Callers must go on from the returned pointer, which stands
    // at the element after the erased range.
    E* const at = s.erase(s.begin() + 1, s.begin() + 3);
    // The block shrank under the reuse rule; the result points into the new one.
    EXPECT_EQ(s.capacity(), 3u);
    EXPECT_EQ(at, s.begin() + 1);
    EXPECT_EQ(*at, E('l'));
    EXPECT_EQ(content(s), widen<S>("hlo"));

    S t = make<S>("hello");
    // An empty range at the end is valid and erases nothing.
    EXPECT_EQ(t.erase(t.end(), t.end()), t.end());
    EXPECT_EQ(content(t), widen<S>("hello"));
    // Pointers to const elements are accepted as the range, while the result is still comparable
    // with begin().
    const E* const first = t.begin() + 3;
    const E* const last = t.begin() + 5;
    EXPECT_EQ(t.erase(first, last, 0), t.begin() + 3);
    EXPECT_EQ(content(t), widen<S>("hel"));
    EXPECT_EQ(t.capacity(), 5u);

    // A last past end() (inside the spare capacity) stops at end().
    S u = withCapacity<S>(widen<S>("hello"), 20);
    // The range names 8 elements from 2 on, but the size is 5, so 3 are erased. Spare capacity
    // holds no text and must not count as erasable.
    u.erase(u.begin() + 2, u.begin() + 10, 0);
    EXPECT_EQ(content(u), widen<S>("he"));
}

// A bad range is reported like a bad offset in erase, with the same line.
TYPED_TEST(StringEditingTest, EraseRangeOutsideTheString) {
    using S = TypeParam;
    S s = make<S>("hello");
    const S elsewhere = make<S>("other");
    const Snapshot<S> before(s);
    struct Case {
        const typename S::Element* first;
        const typename S::Element* last;
    };
    // One range runs backwards, the other lies in a different string's block. The pointers into
    // `s` stay usable across the loop because a refused erase leaves the block where it is.
    const Case cases[] = {
        {s.begin() + 3, s.begin() + 2},
        {elsewhere.begin(), elsewhere.end()},
    };
    for (const Case& c : cases) {
        expectOffsetError([&] { s.erase(c.first, c.last); }, 1355);
        expectUnchanged(before, s);
    }
}

// With the heap refusing everything: an edit that needs a block fails before anything changes;
// one that only shrinks succeeds and keeps its block.
TYPED_TEST(StringEditingTest, AllocationFailures) {
    using S = TypeParam;
    using E = typename S::Element;
    // Both strings and the snapshot are built before the fault is switched on, since building them
    // needs the heap.
    S s = make<S>("abcd");
    const S other = make<S>("XYZ");
    const Snapshot<S> before(s);
    {
        // Limited to this block so that `large` can be allocated after it; a second injection then
        // covers the rest of the test.
        const FaultInjection failing;
        EXPECT_THROW(s.replace(1, 1, other), std::bad_alloc);
        expectUnchanged(before, s);
        // With itself as the source the new text has 3 + 4 = 7 elements, which needs a larger
        // block, and the source must survive the failure as well.
        EXPECT_THROW(s.replace(0, 1, s), std::bad_alloc);
        expectUnchanged(before, s);
        EXPECT_THROW(s.resize(9, E('#')), std::bad_alloc);
        expectUnchanged(before, s);
        // A substring needs a block of its own even though the source does not grow.
        EXPECT_THROW((void)s.substring(1, 2), std::bad_alloc);
        expectUnchanged(before, s);
    }

    S large = withCapacity<S>(widen<S>("abcdefghij"), 100);
    const E* const block = large.data();
    const FaultInjection failing;
    // Leaves 7 elements in a block of 100, so the reuse rule asks for a smaller one. That request
    // is refused, and the edit must then finish in the old block: trimming is an optimisation
    // whose failure is not reported.
    large.erase(2, 3);
    EXPECT_EQ(content(large), widen<S>("abfghij"));
    large.replace(0, 3, other, 0, 1);
    EXPECT_EQ(content(large), widen<S>("Xghij"));
    large.resize(1, E('#'));
    EXPECT_EQ(content(large), widen<S>("X"));
    // Nothing in clear can fail, so callers may clear in destructors and handlers.
    static_assert(noexcept(large.clear()));
    large.clear();
    EXPECT_TRUE(large.isEmpty());
    EXPECT_EQ(large.capacity(), 100u);
    // The same address after four edits shows that the block was kept, not replaced by another of
    // equal capacity.
    EXPECT_EQ(large.data(), block);
    EXPECT_EQ(large.data()[0], E(0));
}

// Random edit sequences against std::basic_string: the content must always agree.
TYPED_TEST(StringEditingTest, MatchesStandardString) {
    using S = TypeParam;
    using E = typename S::Element;
    // The fixed seed makes a failure repeatable with the same build. Another standard library or
    // compiler may draw a different sequence, as the distribution and the order in which function
    // arguments are evaluated are not fixed by the language.
    std::mt19937 random(11u);
    // The bound is inclusive: pick(5) yields 0 to 5, matching the six cases of the switch below.
    auto pick = [&random](std::uint32_t bound) {
        return std::uniform_int_distribution<std::uint32_t>(0, bound)(random);
    };
    // One draw in five asks for "up to the end"; the others are 0 to 6, so empty edits and counts
    // beyond a short text both occur.
    auto count = [&pick]() { return pick(4) == 0 ? npos : pick(6); };
    S s;
    Std<S> expected;
    for (int step = 0; step < 3000; ++step) {
        const auto size = static_cast<std::uint32_t>(expected.size());
        // Stays within 0 to size, both ends included, so neither string throws and the two can be
        // compared after the step.
        const std::uint32_t pos = pick(size);
        const std::uint32_t n = count();
        // Between 0 and 5 capitals. The last possible start is 'U', so the text ends at 'Y' at the
        // latest and stays within the alphabet.
        const Std<S> piece = letters<S>(pick(5), static_cast<char>('A' + pick(20)));
        switch (pick(5)) {
        case 0:
            // The refit argument varies at random because it may affect the capacity but never the
            // text.
            s.erase(pos, n, static_cast<std::int32_t>(pick(1)));
            expected.erase(pos, n);
            break;
        case 1:
            s.replace(pos, n, S(piece.data(), static_cast<std::uint32_t>(piece.size())));
            expected.replace(pos, n, piece);
            break;
        case 2: {
            const std::uint32_t otherPos = pick(size);
            const std::uint32_t otherCount = count();
            // Copied out before either string is edited, which defines the expected result: the
            // piece is the text as it was before the replace.
            const Std<S> self = expected.substr(otherPos, otherCount);
            s.replace(pos, n, s, otherPos, otherCount);
            expected.replace(pos, n, self);
            break;
        }
        case 3: {
            // The new size ranges from 0 to 24, so the text is both cut and lengthened, and this
            // step pulls it back when self-replacement has made it long.
            const std::uint32_t newSize = pick(24);
            s.resize(newSize, E('='), static_cast<std::int32_t>(pick(1)));
            expected.resize(newSize, E('='));
            break;
        }
        case 4:
            EXPECT_EQ(content(s.substring(pos, n)), expected.substr(pos, n));
            break;
        case 5: {
            // Sized for the whole text plus one, so it holds what any offset and count can copy
            // and is not empty when the string is.
            Std<S> out(size + 1, E('#'));
            const std::uint32_t copied = s.copyOut(&out[0], n, pos);
            EXPECT_EQ(out.substr(0, copied), expected.substr(pos, n));
            break;
        }
        }
        // Stops at the first difference, as later steps build on this text and would just repeat
        // the failure. It also runs after substring and copyOut, which must leave the string as it
        // was.
        ASSERT_EQ(content(s), expected) << "step " << step;
        ASSERT_EQ(s.data()[s.size()], E(0));
        ASSERT_LE(s.size(), s.capacity());
    }
}

} // namespace
