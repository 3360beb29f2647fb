/*
 * Checks the storage rules of the string kinds by running the same tests over each kind in
 * StringKinds, with a few checks for single kinds at the end. A test builds a string, applies one
 * operation and compares content, size, capacity, block address and terminator with a table row or
 * with std::basic_string. Failure tests install an allocation hook for a scope, so sources and
 * snapshots have to be built before that scope and the string is compared after it. Overflow tests
 * tell arithmetic failures from heap failures by the exception type.
 */
#include "qor/StringBase.h"

#include "qor/Exception.h"
#include "qor/detail/AllocationFaultHook.h"
#include "tests/qor/StringTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <new>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using namespace vyn::qor;
using namespace vyn::qor::testing;

// The kinds must stay distinct types: were two of them aliases, their overloads would collide and
// the typed suite would run one kind twice.
static_assert(!std::is_same_v<String, Utf8String> && !std::is_same_v<String, AsciiString> &&
              !std::is_same_v<Utf8String, AsciiString>);
// Conversion runs one way and by request only: a String can be turned into an AsciiString by an
// explicit construction, while passing a String where an AsciiString is expected does not compile.
static_assert(std::is_constructible_v<AsciiString, const String&>);
static_assert(!std::is_convertible_v<const String&, AsciiString>);
// Neither a String from an AsciiString nor a Utf8String from a String can be built, even
// explicitly, so such a conversion cannot slip in unnoticed.
static_assert(!std::is_constructible_v<String, const AsciiString&>);
static_assert(!std::is_constructible_v<Utf8String, const String&>);

// Gives the typed tests their helpers. Inside a test they are reached through TestFixture, because
// the base class depends on the type parameter.
template <class S>
class StringBaseTest : public ::testing::Test {
protected:
    static typename S::Element el(char c) {
        // Going through unsigned char keeps a byte such as 0xE9 at 0xE9 in a wide element; a
        // signed char would be extended to a negative value.
        return static_cast<typename S::Element>(static_cast<unsigned char>(c));
    }
    // A string holding `text` with capacity exactly `capacity` (>= its size).
    static S withCapacity(const char* text, std::uint32_t capacity) {
        const Std<S> content = widen<S>(text);
        S s;
        // Reserving first fixes the capacity, as reserve enlarges to exactly what is asked. The
        // append then fits and does not trigger the doubling that would change it.
        s.reserve(capacity);
        s.append(content.data(), static_cast<std::uint32_t>(content.size()));
        // A copy has a capacity equal to its size, so the spare capacity reaches the caller only
        // because the return does not copy.
        return s;
    }
};
TYPED_TEST_SUITE(StringBaseTest, StringKinds, KindNames);

// Fails every allocation, like FaultInjection, and keeps the byte sizes asked for, so that a
// test can tell which blocks an operation tried without the heap handing out anything large.
class RecordedFaults {
public:
    // The exchange hands back the hook that was active, which is kept for the destructor. The
    // record is shared by every object of this class, so it is cleared here to drop the requests
    // of an earlier test.
    RecordedFaults() : previous_(setAllocationFaultHook(refuse)) { log() = Log{}; }
    ~RecordedFaults() { setAllocationFaultHook(previous_); }
    // A copy would put the previous hook back a second time, possibly while another hook is meant
    // to be active.
    RecordedFaults(const RecordedFaults&) = delete;
    RecordedFaults& operator=(const RecordedFaults&) = delete;

    // At most the first few requests, enough to show that more were made than expected.
    [[nodiscard]] std::vector<std::uint32_t> requests() const {
        const Log& l = log();
        // Iterators do not convert to uint32_t, so the braces pick the vector's range constructor.
        // Only the first count entries are real; the rest of the array is zero filling.
        return {l.sizes.begin(), l.sizes.begin() + l.count};
    }

private:
    struct Log {
        std::array<std::uint32_t, 8> sizes{};
        std::size_t count = 0;
    };
    // The hook is a plain function, so the record lives outside the object.
    static Log& log() noexcept {
        static Log record;
        return record;
    }
    static bool refuse(std::uint32_t size) noexcept {
        Log& l = log();
        // From the ninth request on nothing is recorded, which keeps the write inside the array,
        // but the request is refused all the same.
        if (l.count < l.sizes.size()) {
            l.sizes[l.count++] = size;
        }
        // True tells the allocator to fail this request, whatever its size.
        return true;
    }
    AllocationFaultHook previous_;
};

TYPED_TEST(StringBaseTest, ConstructorsFitExactly) {
    using S = TypeParam;
    using E = typename S::Element;
    const Std<S> hello = widen<S>("hello");
    // The length is passed because reading the literal as text would stop at the NUL and give only
    // "a".
    const Std<S> withNul = widen<S>("a\0b", 3);
    const E* nullText = nullptr;
    const S source = make<S>("hello");
    struct Case {
        const char* name;
        // Construction is deferred to the loop, so that a failure in it is reported under the name
        // of its row.
        std::function<S()> build;
        Std<S> expected;
    };
    // A null pointer gives the empty string even with a count of 5. A substring's count is cut to
    // what is left, but pos + count must itself fit 32 bits: 1 + 0xFFFFFFFE is 0xFFFFFFFF, which
    // still fits and yields "ello".
    const Case cases[] = {
        {"default", [] { return S(); }, {}},
        {"text", [&] { return S(hello.c_str()); }, hello},
        {"null text", [&] { return S(nullText); }, {}},
        {"pointer and count", [&] { return S(hello.data(), 3); }, widen<S>("hel")},
        {"embedded NUL", [&] { return S(withNul.data(), 3); }, withNul},
        {"null pointer with count", [&] { return S(nullText, 5); }, {}},
        {"range", [&] { return S(hello.data() + 1, hello.data() + 4); }, widen<S>("ell")},
        {"empty range", [&] { return S(hello.data(), hello.data()); }, {}},
        {"copies", [] { return S(4, TestFixture::el('x')); }, widen<S>("xxxx")},
        {"zero copies", [] { return S(0, TestFixture::el('x')); }, {}},
        {"copy", [&] { return S(source); }, hello},
        {"concatenate", [&] { return S(source, make<S>(" you")); }, widen<S>("hello you")},
        {"concatenate empties", [] { return S(S(), S()); }, {}},
        {"substring npos", [&] { return S(source, 2); }, widen<S>("llo")},
        {"substring past end", [&] { return S(source, 2, 10); }, widen<S>("llo")},
        {"substring sum just fits", [&] { return S(source, 1, 0xFFFFFFFE); }, widen<S>("ello")},
        {"substring inside", [&] { return S(source, 1, 3); }, widen<S>("ell")},
        {"substring at size", [&] { return S(source, 5); }, {}},
        {"substring count 0", [&] { return S(source, 0, 0); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const S s = c.build();
        EXPECT_EQ(content(s), c.expected);
        EXPECT_EQ(s.size(), c.expected.size());
        // No constructor leaves spare room, so an empty result has capacity 0.
        EXPECT_EQ(s.capacity(), s.size());
        EXPECT_EQ(s.isEmpty(), c.expected.empty());
        EXPECT_EQ(s.end() - s.begin(), static_cast<std::ptrdiff_t>(s.size()));
        // Fatal, because the next check reads through the pointer. Even an empty string has a
        // block, which holds its terminator.
        ASSERT_NE(s.data(), nullptr);
        // The terminator lies one past the capacity counted above: a capacity of 5 stands for a
        // block of 6 elements.
        EXPECT_EQ(s.data()[s.size()], E(0));
    }
}

TYPED_TEST(StringBaseTest, AccessorsReachTheElements) {
    TypeParam s = make<TypeParam>("abc");
    s[1] = TestFixture::el('X');
    EXPECT_EQ(content(s), widen<TypeParam>("aXc"));
    EXPECT_EQ(*s.begin(), TestFixture::el('a'));
    EXPECT_EQ(*(s.end() - 1), TestFixture::el('c'));
    EXPECT_EQ(std::as_const(s)[2], TestFixture::el('c'));
}

TYPED_TEST(StringBaseTest, AssignReusesTheBlockOnlyUpToTwiceTheContent) {
    using S = TypeParam;
    struct Case {
        std::uint32_t capacity;
        const char* text;
        std::uint32_t expectedCapacity;
        // Only true is checked against the address. For false, the changed capacity shows that the
        // block was replaced.
        bool sameBlock;
    };
    // A block is kept when content <= capacity <= 2 * content; otherwise a new one is made to fit
    // exactly. Ten elements keep a capacity of 20, but 21 is too wasteful and becomes 10. For
    // empty text the upper limit is 0, so even a capacity of 3 is given up.
    const Case cases[] = {
        {20, "0123456789", 20, true},
        {21, "0123456789", 10, false},
        {5, "0123456789", 10, false},
        {10, "0123456789", 10, true},
        {0, "", 0, true},
        {3, "", 0, false},
        {1, "x", 1, true},
        {2, "x", 2, true},
        {3, "x", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << " text " << c.text);
        S s = TestFixture::withCapacity("", c.capacity);
        // If the starting capacity were off, the row would test another case than it names, so the
        // test stops here.
        ASSERT_EQ(s.capacity(), c.capacity);
        const auto* before = s.data();
        const Std<S> text = widen<S>(c.text);
        s.assign(text.data(), static_cast<std::uint32_t>(text.size()));
        EXPECT_EQ(content(s), text);
        EXPECT_EQ(s.capacity(), c.expectedCapacity);
        if (c.sameBlock) {
            EXPECT_EQ(s.data(), before);
        }
        EXPECT_EQ(s.data()[s.size()], typename S::Element(0));
    }
}

TYPED_TEST(StringBaseTest, AssignFormsAndNullText) {
    using S = TypeParam;
    using E = typename S::Element;
    const E* nullText = nullptr;
    const Std<S> text = widen<S>("text");
    S s = make<S>("something");
    s.assign(text.c_str());
    EXPECT_EQ(content(s), text);
    s.assign(nullText);
    EXPECT_TRUE(s.isEmpty());
    s.assign(make<S>("other"));
    EXPECT_EQ(content(s), widen<S>("other"));
    // The count is ignored when the pointer is null; nothing is read and the string becomes empty.
    s.assign(nullText, 4);
    EXPECT_TRUE(s.isEmpty());
    const S copy = make<S>("copied");
    s = copy;
    EXPECT_EQ(content(s), widen<S>("copied"));
    // A copy owns its own block, so writing to one string cannot show in the other.
    EXPECT_NE(s.data(), copy.data());
}

// A source inside the string's own block behaves as if copied first, wherever it starts.
TYPED_TEST(StringBaseTest, AssignFromOwnBlock) {
    using S = TypeParam;
    struct Case {
        const char* name;
        std::uint32_t offset;
        std::uint32_t count;
        const char* expected;
        std::uint32_t expectedCapacity;
    };
    // The twice-the-content rule holds for these sources as well. With capacity 10, six elements
    // keep the block (10 <= 12), while three need a new one (10 > 6). The suffix of eight stays in
    // the block and moves down by two, so its source and target overlap.
    const Case cases[] = {
        {"whole string", 0, 10, "0123456789", 10},
        {"prefix", 0, 3, "012", 3},
        {"long prefix", 0, 6, "012345", 10},
        {"inner piece", 2, 3, "234", 3},
        {"suffix reusing the block", 2, 8, "23456789", 10},
        {"short suffix", 7, 3, "789", 3},
        {"empty at the end", 10, 0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        S s = make<S>("0123456789");
        // The source pointer is into the block that assign may replace, so the elements have to be
        // taken over before that block is released.
        s.assign(s.data() + c.offset, c.count);
        EXPECT_EQ(content(s), widen<S>(c.expected));
        EXPECT_EQ(s.capacity(), c.expectedCapacity);
        EXPECT_EQ(s.data()[s.size()], typename S::Element(0));
    }
    S s = make<S>("self");
    const auto* before = s.data();
    const S& alias = s;
    // Assigning a string to itself meets the reuse rule, as size and capacity are both 4, so the
    // block must stay where it is.
    s.assign(alias);
    s = alias;
    EXPECT_EQ(content(s), widen<S>("self"));
    EXPECT_EQ(s.data(), before);
}

TYPED_TEST(StringBaseTest, ReserveOnlyEverEnlargesToExactly) {
    using S = TypeParam;
    S s = TestFixture::withCapacity("abc", 8);
    const auto* before = s.data();
    // Requests at or below the capacity do nothing: reserve is no way to shrink a string, and
    // pointers into it stay valid.
    s.reserve(3);
    s.reserve(8);
    EXPECT_EQ(s.capacity(), 8u);
    EXPECT_EQ(s.data(), before);
    S t = make<S>("abc");
    t.reserve(50);
    // Reserve takes the number as given; the doubling belongs to append alone.
    EXPECT_EQ(t.capacity(), 50u);
    EXPECT_EQ(content(t), widen<S>("abc"));
    EXPECT_EQ(t.data()[3], typename S::Element(0));
    S empty;
    empty.reserve(1);
    EXPECT_EQ(empty.capacity(), 1u);
    EXPECT_TRUE(empty.isEmpty());
}

// Growth doubles the required length; an append that fits moves nothing.
TYPED_TEST(StringBaseTest, AppendGrowthRule) {
    using S = TypeParam;
    S s = make<S>("abcde");
    // The block is full at 5, so 6 elements are required and the new capacity is 2 * 6 = 12.
    s.append(TestFixture::el('f'));
    EXPECT_EQ(content(s), widen<S>("abcdef"));
    EXPECT_EQ(s.capacity(), 12u);
    const auto* before = s.data();
    // Six more bring the length to exactly 12. That still fits, since the terminator is not
    // counted in the capacity.
    s.append(6, TestFixture::el('g'));
    EXPECT_EQ(s.capacity(), 12u);
    EXPECT_EQ(s.data(), before);
    EXPECT_EQ(content(s), widen<S>("abcdefgggggg"));
    s.append(TestFixture::el('h'));
    // The 13th element forces growth, and 2 * 13 = 26. Doubling the old capacity instead would
    // give 24.
    EXPECT_EQ(s.capacity(), 26u);
    S empty;
    empty.append(widen<S>("xyz").c_str());
    EXPECT_EQ(empty.capacity(), 6u);
}

TYPED_TEST(StringBaseTest, AppendForms) {
    using S = TypeParam;
    using E = typename S::Element;
    const E* nullText = nullptr;
    const S other = make<S>("0123");
    struct Case {
        const char* name;
        std::function<void(S&)> apply;
        const char* expected;
    };
    // The rows that append the string to itself start with a full block of 3, so they grow while
    // reading from the old block. The length of a source given as text must be found before the
    // append overwrites the terminator that ends it.
    const Case cases[] = {
        {"text", [](S& s) { s.append(widen<S>("xy").c_str()); }, "abcxy"},
        {"pointer and count", [](S& s) { s.append(widen<S>("xyz").data(), 2); }, "abcxy"},
        {"null text", [&](S& s) { s.append(nullText); }, "abc"},
        {"null pointer with count", [&](S& s) { s.append(nullText, 5); }, "abc"},
        {"zero count", [](S& s) { s.append(widen<S>("xyz").data(), 0); }, "abc"},
        {"copies", [](S& s) { s.append(3, TestFixture::el('z')); }, "abczzz"},
        {"zero copies", [](S& s) { s.append(0, TestFixture::el('z')); }, "abc"},
        {"string", [&](S& s) { s.append(other); }, "abc0123"},
        {"string from pos", [&](S& s) { s.append(other, 1); }, "abc123"},
        {"string piece", [&](S& s) { s.append(other, 1, 2); }, "abc12"},
        {"string pos at size", [&](S& s) { s.append(other, 4); }, "abc"},
        {"string count past end", [&](S& s) { s.append(other, 2, 100); }, "abc23"},
        {"itself", [](S& s) { s.append(s); }, "abcabc"},
        {"itself from pos", [](S& s) { s.append(s, 1); }, "abcbc"},
        {"own prefix", [](S& s) { s.append(s.data(), 2); }, "abcab"},
        {"own suffix as text", [](S& s) { s.append(s.data() + 1); }, "abcbc"},
        {"own terminator as text", [](S& s) { s.append(s.data() + 3); }, "abc"},
        {"itself twice",
         [](S& s) {
             // The first append grows to 2 * 6 = 12. The second needs exactly 12, so it reads and
             // writes the same block without moving.
             s.append(s);
             s.append(s);
         },
         "abcabcabcabc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        S s = make<S>("abc");
        c.apply(s);
        EXPECT_EQ(content(s), widen<S>(c.expected));
        EXPECT_EQ(s.data()[s.size()], E(0));
        EXPECT_GE(s.capacity(), s.size());
    }
}

// A self-append whose source sits inside spare capacity is read from the live block too.
TYPED_TEST(StringBaseTest, AppendFromOwnBlockThatMustGrow) {
    using S = TypeParam;
    S s = make<S>("0123456789");
    // 10 + 6 = 16 elements do not fit, so the block is replaced by one of 32. The old block must
    // live until the six elements have been copied out of it.
    s.append(s.data() + 4, 6);
    EXPECT_EQ(content(s), widen<S>("0123456789456789"));
    EXPECT_EQ(s.capacity(), 32u);
}

TYPED_TEST(StringBaseTest, SwapExchangesBlocksWithoutAllocating) {
    using S = TypeParam;
    S a = make<S>("first");
    S b = TestFixture::withCapacity("2nd", 40);
    const auto* aData = a.data();
    const auto* bData = b.data();
    {
        // With every allocation refused, a swap that went through a temporary copy would throw
        // here.
        FaultInjection failing;
        a.swap(b);
        swap(a, b);
        // Three exchanges, an odd number, leave the two strings swapped, so the checks below can
        // see that it happened.
        a.swap(b);
    }
    EXPECT_EQ(content(a), widen<S>("2nd"));
    EXPECT_EQ(a.capacity(), 40u);
    EXPECT_EQ(a.data(), bData);
    EXPECT_EQ(content(b), widen<S>("first"));
    EXPECT_EQ(b.capacity(), 5u);
    EXPECT_EQ(b.data(), aData);
}

TYPED_TEST(StringBaseTest, SameWidthConcatenation) {
    using S = TypeParam;
    const S a = make<S>("ab");
    const S both = a + make<S>("cd");
    EXPECT_EQ(content(both), widen<S>("abcd"));
    // The result of + is made to fit exactly, unlike that of append, which would have left a
    // capacity of 8.
    EXPECT_EQ(both.capacity(), 4u);
    EXPECT_EQ(content(a + TestFixture::el('!')), widen<S>("ab!"));
    EXPECT_EQ(content(a + widen<S>("xyz").c_str()), widen<S>("abxyz"));
    const typename S::Element* nullText = nullptr;
    EXPECT_EQ(content(a + nullText), widen<S>("ab"));
    EXPECT_EQ(content(a + a), widen<S>("abab"));
}

// Every size that does not fit 32 bits throws OutOfRange with the line of the failing check,
// from arithmetic alone (nothing huge is allocated), and leaves the string as it was.
TYPED_TEST(StringBaseTest, OverflowThrowsBeforeAnythingChanges) {
    using S = TypeParam;
    constexpr bool wide = sizeof(typename S::Element) == 4;
    struct Case {
        const char* name;
        std::function<void(S&)> apply;
        // Tells the checks apart: 125 is reported where a 32-bit sum overflows, 163 where the
        // number of elements fits but its size in bytes does not.
        std::int32_t line;
    };
    // Reserving 0xFFFFFFFF fails on the extra element for the terminator. 3 + 0xFFFFFFFD is 2^32,
    // so the sum itself fails. With 0xFFFFFFFC the sum is 0xFFFFFFFF and only the terminator is
    // too much. In wide strings 3 + 0x3FFFFFFD gives 0x40000000 elements, which count fine but
    // need more than 2^32 bytes.
    const Case cases[] = {
        {"reserve npos", [](S& s) { s.reserve(0xFFFFFFFF); }, 125},
        {"append sum overflows", [](S& s) { s.append(s.data(), 0xFFFFFFFD); }, 125},
        {"append copies sum overflows", [](S& s) { s.append(0xFFFFFFFD, s[0]); }, 125},
        // The sum just fits, the doubling gives up, the exact block size overflows.
        {"append to the last size", [](S& s) { s.append(s.data(), 0xFFFFFFFC); }, 125},
        {"wide append past the byte limit",
         [](S& s) { s.append(s.data(), wide ? 0x3FFFFFFD : 0xFFFFFFFC); }, wide ? 163 : 125},
        {"wide reserve past the byte limit",
         [](S& s) { s.reserve(wide ? 0x3FFFFFFF : 0xFFFFFFFF); }, wide ? 163 : 125},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        S s = make<S>("abc");
        const Snapshot<S> before(s);
        try {
            // The counts go far beyond the three elements present, so the exception has to come
            // before anything is read from the source.
            c.apply(s);
            ADD_FAILURE() << "no exception";
        } catch (const exception::OutOfRange& e) {
            EXPECT_EQ(e.line(), c.line);
            EXPECT_STREQ(e.file(), "qor/SafeInteger");
        }
        expectUnchanged(before, s);
    }
}

TYPED_TEST(StringBaseTest, ConstructorOverflowAllocatesNothing) {
    using S = TypeParam;
    constexpr bool wide = sizeof(typename S::Element) == 4;
    // Built before the loop, because under the failing hook it could not be built at all.
    const S hello = make<S>("hello");
    struct Case {
        const char* name;
        std::function<void()> build;
        std::int32_t line;
    };
    // 0xFFFFFFFF copies leave no room for the terminator. 0x3FFFFFFF wide copies make 0x40000000
    // elements with it, exactly 2^32 bytes and so one byte too many. The substring's 2 +
    // 0xFFFFFFFE is 2^32, one more than the sum accepted in ConstructorsFitExactly.
    const Case cases[] = {
        {"copies of npos", [] { (void)S(0xFFFFFFFF, TestFixture::el('x')); }, 125},
        {"wide copies at the byte limit",
         [] { (void)S(wide ? 0x3FFFFFFF : 0xFFFFFFFF, TestFixture::el('x')); }, wide ? 163 : 125},
        {"substring sum overflows", [&] { (void)S(hello, 2, 0xFFFFFFFE); }, 125},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Any allocation would fail with bad_alloc, so OutOfRange shows none was tried.
        FaultInjection failing;
        try {
            c.build();
            ADD_FAILURE() << "no exception";
        } catch (const exception::OutOfRange& e) {
            EXPECT_EQ(e.line(), c.line);
            EXPECT_STREQ(e.file(), "qor/SafeInteger");
        }
    }
}

// A position beyond the source's size would read outside its block: it throws the offset error
// of the offset-checked cut before anything is read or changed.
TYPED_TEST(StringBaseTest, PositionBeyondTheSourceThrowsTheOffsetError) {
    using S = TypeParam;
    const S other = make<S>("1234");
    struct Case {
        const char* name;
        std::function<void(S&)> apply;
    };
    // A position equal to the size is valid and yields nothing; one more is refused, even when the
    // count is 0. For the string itself the limit is its own size, 3, so 4 is the first bad
    // position.
    const Case cases[] = {
        {"append from size + 1", [&](S& s) { s.append(other, 5); }},
        {"append nothing from size + 1", [&](S& s) { s.append(other, 5, 0); }},
        {"append from npos", [&](S& s) { s.append(other, S::npos, 1); }},
        {"append itself from size + 1", [](S& s) { s.append(s, 4); }},
        {"substring from size + 1", [&](S&) { (void)S(other, 5); }},
        {"substring piece from size + 1", [&](S&) { (void)S(other, 5, 1); }},
        // pos + count overflows as well: the position is checked first.
        {"substring whose sum overflows too", [&](S&) { (void)S(other, S::npos, 2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        S s = make<S>("abc");
        const Snapshot<S> before(s);
        expectOffsetError([&] { c.apply(s); }, 699);
        expectUnchanged(before, s);
        // The source must be unchanged too, not only the target.
        EXPECT_EQ(content(other), widen<S>("1234"));
    }
}

// A range's length is the difference of its pointers: negative when the range is reversed (and
// 4 GiB or more for a huge one on a 64-bit host). It is refused, not narrowed to a wrong count,
// and nothing is allocated for it.
TYPED_TEST(StringBaseTest, ReversedRangeIsRefused) {
    using S = TypeParam;
    const Std<S> hello = widen<S>("hello");
    FaultInjection failing;
    // The difference is -3, which cut to 32 bits would read as 0xFFFFFFFD elements.
    expectNarrowingError([&] { (void)S(hello.data() + 3, hello.data()); });
}

// A failed allocation leaves content, size, capacity and block exactly as they were.
TYPED_TEST(StringBaseTest, FailedAllocationKeepsTheString) {
    using S = TypeParam;
    const S other = make<S>("a longer piece of text than the target");
    struct Case {
        const char* name;
        std::function<void(S&)> apply;
    };
    // Each row must need a new block, or nothing would throw. That is why the shrinking rows keep
    // at most two elements: a capacity of 10 is more than twice that, whereas five or more would
    // reuse the block.
    const Case cases[] = {
        {"append grows", [&](S& s) { s.append(other); }},
        {"append copies grows", [](S& s) { s.append(20, TestFixture::el('q')); }},
        {"append itself grows", [](S& s) { s.append(s); }},
        {"append own suffix grows", [](S& s) { s.append(s.data() + 3); }},
        {"assign larger", [&](S& s) { s.assign(other); }},
        {"assign much smaller", [](S& s) { s.assign(widen<S>("x").c_str()); }},
        {"assign own short prefix", [](S& s) { s.assign(s.data(), 2); }},
        {"assign own short suffix", [](S& s) { s.assign(s.data() + 7, 2); }},
        {"reserve", [](S& s) { s.reserve(100); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        S s = make<S>("0123456789");
        const Snapshot<S> before(s);
        {
            // The scope covers the operation alone; the snapshot is taken before it and compared
            // after it, when the heap works again.
            FaultInjection failing;
            EXPECT_THROW(c.apply(s), std::bad_alloc);
        }
        expectUnchanged(before, s);
    }
}

// When the doubled block cannot be had, growth settles for the exact size.
TYPED_TEST(StringBaseTest, GrowthFallsBackToExactFit) {
    using S = TypeParam;
    S s = make<S>("abcde");
    {
        // Only the first request fails. That is the one for the doubled capacity of 12; the
        // second, for 6, succeeds.
        FaultInjection firstFails(1);
        s.append(TestFixture::el('f'));
    }
    EXPECT_EQ(content(s), widen<S>("abcdef"));
    EXPECT_EQ(s.capacity(), 6u);
}

// The doubled block is only asked for when its size is computable; otherwise, and when the heap
// refuses it, the exact block is asked for, and its refusal is the one that reaches the caller.
TYPED_TEST(StringBaseTest, GrowthRequestsTheDoubledBlockOnlyWhenItsSizeFits) {
    using S = TypeParam;
    constexpr bool wide = sizeof(typename S::Element) == 4;
    struct Case {
        const char* name;
        std::uint32_t count; // appended to "abc"
        // Sizes in bytes, terminator included, in the order they are asked for.
        std::vector<std::uint32_t> requests;
    };
    // Appending 10 to "abc" requires 13. The doubled block is 26 + 1 = 27 elements, then the exact
    // one is 13 + 1 = 14; wide elements take four times as many bytes, 108 and 56. In the largest
    // case the narrow requirement is 0x7FFFFFFF, doubled 0xFFFFFFFE, and with the terminator
    // 0xFFFFFFFF, the last size that fits.
    const Case cases[] = {
        // The narrow required 0x80000000 cannot be doubled in 32 bits; the wide 0x20000000 can,
        // but its doubled block exceeds 0x3FFFFFFF elements.
        {"doubling gives up", wide ? 0x1FFFFFFDu : 0x7FFFFFFDu, {wide ? 0x80000004u : 0x80000001u}},
        {"largest doubling still tried",
         wide ? 0x1FFFFFFCu : 0x7FFFFFFCu,
         {wide ? 0xFFFFFFFCu : 0xFFFFFFFFu, 0x80000000u}},
        {"doubled block refused", 10, {wide ? 108u : 27u, wide ? 56u : 14u}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        S s = make<S>("abc");
        const Snapshot<S> before(s);
        {
            const RecordedFaults faults;
            EXPECT_THROW(s.append(c.count, TestFixture::el('x')), std::bad_alloc);
            // Comparing the whole list also catches a request too many, for example a doubled
            // block asked for when its size had overflowed.
            EXPECT_EQ(faults.requests(), c.requests);
        }
        expectUnchanged(before, s);
    }
}

TYPED_TEST(StringBaseTest, ConstructorFailureThrowsBadAlloc) {
    using S = TypeParam;
    const S source = make<S>("abc");
    FaultInjection failing;
    // Even the default constructor allocates, as an empty string has a block for its terminator,
    // so it can throw.
    EXPECT_THROW((void)S(), std::bad_alloc);
    EXPECT_THROW((void)S(source), std::bad_alloc);
    EXPECT_THROW((void)S(source, source), std::bad_alloc);
}

// Generated operation sequences, applied to ours and to std::basic_string side by side.
TYPED_TEST(StringBaseTest, MatchesStandardStringOnRandomOperations) {
    using S = TypeParam;
    using E = typename S::Element;
    // The fixed seed makes a failing round and step come up again in the next run with the same
    // standard library.
    std::mt19937 random(20240611u);
    // The bound is included: pick(8) gives nine operations, the last of which reaches the default
    // case.
    auto pick = [&random](std::uint32_t bound) {
        return std::uniform_int_distribution<std::uint32_t>(0, bound)(random);
    };
    for (int round = 0; round < 50; ++round) {
        S ours;
        Std<S> theirs;
        for (int step = 0; step < 60; ++step) {
            const std::uint32_t size = static_cast<std::uint32_t>(theirs.size());
            const std::uint32_t pos = pick(size);
            // Limited to what is left after pos, so that the pieces and pointers below stay inside
            // the string.
            const std::uint32_t count = pick(size - pos);
            Std<S> piece(pick(16), E(0));
            for (E& e : piece) {
                // Values beyond 0x7F test that nothing depends on the element's signedness.
                e = static_cast<E>(pick(sizeof(E) == 1 ? 0xFF : 0x10FFFF));
            }
            const auto pieceSize = static_cast<std::uint32_t>(piece.size());
            const std::uint32_t operation = pick(8);
            SCOPED_TRACE(::testing::Message() << "round " << round << " step " << step << " op "
                                              << operation << " pos " << pos << " count " << count);
            switch (operation) {
            case 0:
                ours.append(piece.data(), pieceSize);
                theirs.append(piece);
                break;
            // The model copies the piece before appending it, which is the behaviour expected of
            // ours when source and target are the same string.
            case 1:
                ours.append(ours, pos, count);
                theirs.append(Std<S>(theirs, pos, count));
                break;
            case 2:
                ours.append(ours.data() + pos, count);
                theirs.append(Std<S>(theirs, pos, count));
                break;
            case 3:
                ours.assign(ours.data() + pos, count);
                theirs = Std<S>(theirs, pos, count);
                break;
            case 4:
                ours.assign(piece.data(), pieceSize);
                theirs = piece;
                break;
            case 5:
                // At most four copies are added; an empty piece has no first element to repeat, so
                // 1 stands in.
                ours.append(count % 5, piece.empty() ? E(1) : piece[0]);
                theirs.append(count % 5, piece.empty() ? E(1) : piece[0]);
                break;
            case 6:
                // The bound reaches past twice the size, so requests fall on both sides of the
                // capacity. The model is left alone because reserve must not change the content.
                ours.reserve(pick(2 * size + 4));
                break;
            case 7:
                ours = S(ours, pos, count) + S(piece.data(), pieceSize);
                theirs = theirs.substr(pos, count) + piece;
                break;
            default:
                // Swapping a string with itself has to leave it as it was.
                ours.swap(ours);
                break;
            }
            // These are fatal, since after one mismatch the two strings no longer match and every
            // later step would fail as well.
            ASSERT_EQ(content(ours), theirs);
            ASSERT_EQ(ours.data()[ours.size()], E(0));
            ASSERT_GE(ours.capacity(), ours.size());
        }
    }
}

TEST(StringBase, AsciiStringCopiesTheBytesOfAString) {
    // Five bytes: three letters and the two-byte UTF-8 form of one accented letter. Bytes above
    // 0x7F are copied as they are, neither rejected nor replaced.
    const String source("caf\xC3\xA9");
    const AsciiString copy(source);
    ASSERT_EQ(copy.size(), 5u);
    EXPECT_EQ(std::string(copy.data(), copy.size()), "caf\xC3\xA9");
    EXPECT_EQ(copy.capacity(), 5u);
    EXPECT_NE(static_cast<const void*>(copy.data()), static_cast<const void*>(source.data()));
}

TEST(StringBase, LargestWideBlockPassesTheArithmetic) {
    // 0x3FFFFFFE copies need 0x3FFFFFFF * 4 bytes, which fits: the heap is asked (and here
    // refuses), unlike one element more, which fails at line 163 without asking.
    FaultInjection failing;
    // The product is 0xFFFFFFFC, the largest multiple of four that 32 bits hold, so bad_alloc here
    // means the size passed both checks.
    EXPECT_THROW(WString(0x3FFFFFFE, L'x'), std::bad_alloc);
}

} // namespace
