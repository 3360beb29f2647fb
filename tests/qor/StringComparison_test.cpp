#include "qor/StringBase.h"

#include "qor/DetailedException.h"

#include "tests/qor/CtypeLocale.h"
#include "tests/qor/StringTestSupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <random>
#include <string>
#include <type_traits>

namespace {

using namespace vyn::qor;
using namespace vyn::qor::testing;

constexpr std::uint32_t npos = 0xFFFFFFFF;

int sign(std::int32_t v) {
    return (v > 0) - (v < 0);
}

template <class S>
class StringComparisonTest : public ::testing::Test {};
TYPED_TEST_SUITE(StringComparisonTest, StringKinds, KindNames);

struct OrderCase {
    const char* left;
    const char* right;
    int noCase;  // sign of compareNoCase, and so of the operators
    int ordinal; // sign of compare
};

// Every row is also run with the sides swapped, which must flip both signs.
constexpr OrderCase kOrderCases[] = {
    {"", "", 0, 0},        {"abc", "ABC", 0, 1},  {"Hello", "hELLO", 0, -1},
    {"a", "B", -1, 1}, // case-insensitively 'a' comes first, ordinally 'B' does
    {"a", "_", -1, 1}, // upper-case mapping: 'A' (0x41) < '_' (0x5F) < 'a' (0x61)
    {"ab", "abc", -1, -1}, {"AB", "abc", -1, -1}, {"abd", "ABC", 1, 1},
    {"ABd", "abC", 1, -1}, {"", "a", -1, -1},     {"zz", "ZZZ", -1, 1},
    {"x1", "X2", -1, 1},
};

template <class S>
void expectOrder(const S& left, const S& right, const Std<S>& rightText, int noCase, int ordinal) {
    const auto* text = rightText.c_str();
    EXPECT_EQ(sign(left.compareNoCase(right)), noCase);
    EXPECT_EQ(sign(left.compareNoCase(text)), noCase);
    EXPECT_EQ(sign(left.compare(right)), ordinal);
    EXPECT_EQ(sign(left.compare(text)), ordinal);
    EXPECT_EQ(left == right, noCase == 0);
    EXPECT_EQ(left != right, noCase != 0);
    EXPECT_EQ(left < right, noCase < 0);
    EXPECT_EQ(left > right, noCase > 0);
    EXPECT_EQ(left == text, noCase == 0);
    EXPECT_EQ(left != text, noCase != 0);
    EXPECT_EQ(left < text, noCase < 0);
    EXPECT_EQ(left > text, noCase > 0);
}

TYPED_TEST(StringComparisonTest, OrdersByTableInBothDirections) {
    for (const OrderCase& c : kOrderCases) {
        SCOPED_TRACE(std::string("'") + c.left + "' against '" + c.right + "'");
        const auto left = make<TypeParam>(c.left);
        const auto right = make<TypeParam>(c.right);
        expectOrder(left, right, widen<TypeParam>(c.right), c.noCase, c.ordinal);
        expectOrder(right, left, widen<TypeParam>(c.left), -c.noCase, -c.ordinal);
    }
}

TYPED_TEST(StringComparisonTest, ShorterCommonPrefixGivesTheLengthDifference) {
    if constexpr (std::is_same_v<TypeParam, WString>) {
        // Element counts, like the narrow kinds' byte counts.
        EXPECT_EQ(make<TypeParam>("ab").compare(make<TypeParam>("abcd")), -2);
    }
    EXPECT_EQ(make<TypeParam>("ab").compare(make<TypeParam>("abc")), -1);
    EXPECT_EQ(make<TypeParam>("abc").compare(make<TypeParam>("ab")), 1);
    EXPECT_EQ(make<TypeParam>("AB").compareNoCase(make<TypeParam>("abc")), -1);
    EXPECT_EQ(make<TypeParam>("abc").compareNoCase(make<TypeParam>("AB")), 1);
}

// Strings of 2^31 elements or more still order by the sign of their length difference.
TEST(LengthDifference, SaturatesToTheResultRange) {
    EXPECT_EQ(detail::lengthDifference(5, 3), 2);
    EXPECT_EQ(detail::lengthDifference(3, 5), -2);
    EXPECT_EQ(detail::lengthDifference(0x7FFFFFFF, 0), 0x7FFFFFFF);
    EXPECT_EQ(detail::lengthDifference(0xFFFFFFFE, 0), 0x7FFFFFFF);
    EXPECT_EQ(detail::lengthDifference(0, 0x80000000), -0x7FFFFFFF - 1);
    EXPECT_EQ(detail::lengthDifference(0, 0xFFFFFFFE), -0x7FFFFFFF - 1);
}

TYPED_TEST(StringComparisonTest, NullTextIsTheEmptyText) {
    using E = typename TypeParam::Element;
    const E* null = nullptr;
    EXPECT_TRUE(TypeParam() == null);
    EXPECT_EQ(TypeParam().compare(null), 0);
    EXPECT_EQ(TypeParam().compareNoCase(null), 0);
    const auto a = make<TypeParam>("a");
    EXPECT_FALSE(a == null);
    EXPECT_TRUE(a != null);
    EXPECT_TRUE(a > null);
    EXPECT_GT(a.compare(null), 0);
    EXPECT_GT(a.compareNoCase(null), 0);
}

struct PieceCase {
    std::uint32_t pos;
    std::uint32_t count;
    const char* text; // null: a null pointer
    std::uint32_t textLength;
    int expected;
};

constexpr PieceCase kPieceCases[] = {
    {1, 3, "ELL", npos, 0},
    {1, 3, "ELLO", npos, -1},
    {1, npos, "ELLO", npos, 0},
    {1, 10, "eLlO", npos, 0},
    {0, 2, "HEX", 2, 0}, // only the first two elements of the text
                         // count
    {0, 0, "abc", 0, 0},
    {5, npos, nullptr, npos, 0}, // the empty piece at the end against
                                 // the null text
    {5, 3, "", npos, 0},
    {4, 1, "p", npos, -1},
    {0, npos, "HELLO", npos, 0},
    {0, npos, "HELLN", npos, 1},
    {3, 1, nullptr, 5, 1}, // a null pointer is the empty text,
                           // whatever its length
};

TYPED_TEST(StringComparisonTest, ComparesAPieceWithCountedOrTerminatedText) {
    const auto hello = make<TypeParam>("hello");
    for (const PieceCase& c : kPieceCases) {
        SCOPED_TRACE(::testing::Message() << "pos " << c.pos << " count " << c.count << " text "
                                          << (c.text == nullptr ? "null" : c.text));
        const Std<TypeParam> text = c.text == nullptr ? Std<TypeParam>() : widen<TypeParam>(c.text);
        const auto* pointer = c.text == nullptr ? nullptr : text.c_str();
        EXPECT_EQ(sign(hello.compareNoCase(c.pos, c.count, pointer, c.textLength)), c.expected);
    }
}

TYPED_TEST(StringComparisonTest, PieceBeyondTheEndThrowsOutOfRange2) {
    const auto hello = make<TypeParam>("hello");
    const Std<TypeParam> text = widen<TypeParam>("x");
    try {
        (void)hello.compareNoCase(6, 0, text.c_str(), npos);
        ADD_FAILURE() << "no exception";
    } catch (const exception::OutOfRange2& error) {
        EXPECT_EQ(error.line(), 699);
        EXPECT_STREQ(error.file(), "qor/StringBase");
    }
}

// The directory walkers test entry names against "." and "..".
TYPED_TEST(StringComparisonTest, DotEntriesMatchOnlyThemselves) {
    using E = typename TypeParam::Element;
    const Std<TypeParam> dot = widen<TypeParam>(".");
    const Std<TypeParam> dotDot = widen<TypeParam>("..");
    const E* dotText = dot.c_str();
    const E* dotDotText = dotDot.c_str();
    EXPECT_TRUE(make<TypeParam>(".") == dotText);
    EXPECT_FALSE(make<TypeParam>(".") == dotDotText);
    EXPECT_TRUE(make<TypeParam>("..") == dotDotText);
    for (const char* other : {"", "...", ".a", "a", ". "}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(make<TypeParam>(other) == dotText);
        EXPECT_FALSE(make<TypeParam>(other) == dotDotText);
    }
}

// Lengths around the blocks the equal stretches are skipped by, the difference at every place,
// and case flipped at pseudo-random places everywhere else.
TYPED_TEST(StringComparisonTest, MatchesAnUpperCaseModelAcrossLengths) {
    using E = typename TypeParam::Element;
    std::mt19937 random(20261230);
    auto upper = [](char c) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    };
    for (const std::uint32_t length : {1u, 7u, 15u, 16u, 17u, 63u, 64u, 65u, 130u, 257u}) {
        std::string base;
        for (std::uint32_t i = 0; i < length; ++i) {
            base.push_back("abcdefghijklmnopqrstuvwxyz0123456789_-."[random() % 39]);
        }
        for (std::uint32_t at = 0; at <= length; ++at) {
            std::string other = base;
            for (char& c : other) {
                if (random() % 3 == 0) {
                    c = static_cast<char>(std::isupper(static_cast<unsigned char>(c))
                                              ? std::tolower(static_cast<unsigned char>(c))
                                              : std::toupper(static_cast<unsigned char>(c)));
                }
            }
            if (at < length) {
                other[at] = other[at] == 'z' ? 'a' : static_cast<char>(other[at] + 1);
            } else {
                other.pop_back();
            }
            std::string upperBase;
            std::string upperOther;
            for (char c : base)
                upperBase.push_back(upper(c));
            for (char c : other)
                upperOther.push_back(upper(c));
            const int expected = sign(upperBase.compare(upperOther));
            SCOPED_TRACE(base + " against " + other);
            const auto left = make<TypeParam>(base.c_str());
            const auto right = make<TypeParam>(other.c_str());
            const Std<TypeParam> rightText = widen<TypeParam>(other.c_str());
            const E* text = rightText.c_str();
            ASSERT_EQ(sign(left.compareNoCase(right)), expected);
            ASSERT_EQ(sign(left.compareNoCase(text)), expected);
            ASSERT_EQ(sign(right.compareNoCase(left)), -expected);
            ASSERT_EQ(sign(left.compare(right)), sign(base.compare(other)));
        }
    }
}

// Long texts are skipped by whole blocks (512 bytes, 128 wide elements) and then halving ones:
// lengths around those sizes, with the one difference (or the end of the shorter side) at the
// places where a block starts or ends, and the case of every letter flipped elsewhere.
TYPED_TEST(StringComparisonTest, DecidesAtEveryBlockBoundary) {
    for (const std::uint32_t length :
         {127u, 128u, 129u, 255u, 256u, 257u, 511u, 512u, 513u, 1023u, 1024u, 1025u, 1500u}) {
        std::string lower;
        for (std::uint32_t i = 0; i < length; ++i) {
            lower.push_back(static_cast<char>(i % 9 == 8 ? ' ' : 'a' + i * 7 % 26));
        }
        std::string upper = lower;
        for (char& c : upper) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        const auto left = make<TypeParam>(lower.c_str());
        ASSERT_EQ(left.compareNoCase(make<TypeParam>(upper.c_str())), 0);
        ASSERT_EQ(left.compareNoCase(widen<TypeParam>(upper.c_str()).c_str()), 0);
        for (const std::uint32_t at : {0u, 1u, 7u, 8u, 63u, 64u, 127u, 128u, 255u, 256u, 511u, 512u,
                                       length / 2, length - 2, length - 1, length}) {
            if (at > length) {
                continue;
            }
            SCOPED_TRACE(::testing::Message() << length << " elements, decided at " << at);
            // '~' maps after every letter and the blank, '\x01' before them.
            std::string after = upper;
            std::string before = upper;
            if (at < length) {
                after[at] = '~';
                before[at] = '\x01';
            } else {
                after.push_back('~');
                before = upper.substr(0, at - 1);
            }
            const Std<TypeParam> afterText = widen<TypeParam>(after.c_str());
            const Std<TypeParam> beforeText = widen<TypeParam>(before.c_str());
            EXPECT_LT(left.compareNoCase(make<TypeParam>(after.c_str())), 0);
            EXPECT_LT(left.compareNoCase(afterText.c_str()), 0);
            EXPECT_GT(left.compareNoCase(make<TypeParam>(before.c_str())), 0);
            EXPECT_GT(left.compareNoCase(beforeText.c_str()), 0);
        }
    }
}

template <class S>
class NarrowComparisonTest : public ::testing::Test {};
using NarrowLocaleKinds = ::testing::Types<String, AsciiString>;
TYPED_TEST_SUITE(NarrowComparisonTest, NarrowLocaleKinds, KindNames);

// 0x80 and up order after every ASCII byte, whatever the signedness of char.
TYPED_TEST(NarrowComparisonTest, BytesCompareUnsigned) {
    const TypeParam high("\x80", 1);
    const TypeParam ascii("\x7F", 1);
    EXPECT_EQ(high.compare(ascii), 1);
    EXPECT_EQ(ascii.compare(high), -1);
    EXPECT_EQ(high.compareNoCase(ascii), 1);
    EXPECT_GT(high.compare("\x7F"), 0);
    EXPECT_GT(high.compareNoCase("\x7F"), 0);
    EXPECT_LT(ascii.compareNoCase("\xFF"), 0);
    EXPECT_TRUE(TypeParam("\xE9", 1) > "z");
}

// Every pair of byte values, placed at a different depth each time so that the pair falls in
// every kind of block the equal stretches are skipped by, and surrounded by letters whose case
// differs: the result is exactly toupper's difference at the pair, under the "C" locale and under
// another one (whose mapping comes from the C library's table instead).
void expectEveryBytePairMapsLikeToupper(const char* locale) {
    CtypeLocale active(locale);
    if (!active.active()) {
        GTEST_SKIP() << "no " << locale << " locale on this system";
    }
    SCOPED_TRACE(locale);
    std::string lower;
    for (int i = 0; i < 156; ++i) {
        lower.push_back(static_cast<char>('a' + i % 26));
    }
    std::string upper;
    for (const char c : lower) {
        upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    for (int x = 0; x < 256; ++x) {
        for (int y = 0; y < 256; ++y) {
            const std::size_t at = static_cast<std::size_t>(x * 7 + y) % 150;
            std::string left = lower.substr(0, at) + static_cast<char>(x) + lower.substr(at);
            std::string right = upper.substr(0, at) + static_cast<char>(y) + upper.substr(at);
            const int expected = std::toupper(x) - std::toupper(y);
            const String l(left.data(), static_cast<std::uint32_t>(left.size()));
            const String r(right.data(), static_cast<std::uint32_t>(right.size()));
            ASSERT_EQ(l.compareNoCase(r), expected) << "bytes " << x << " and " << y;
            if (x != 0 && y != 0) {
                ASSERT_EQ(l.compareNoCase(right.c_str()), expected) << "bytes " << x << ", " << y;
            }
        }
    }
}

TEST(NarrowComparison, EveryBytePairMapsLikeToupperInTheCLocale) {
    expectEveryBytePairMapsLikeToupper("C");
}

TEST(NarrowComparison, EveryBytePairMapsLikeToupperInAnotherLocale) {
    expectEveryBytePairMapsLikeToupper("C.UTF-8");
}

// Against text both sides are NUL-terminated texts; two strings compare whole.
// Texts are walked a stretch at a time; differences and ends on either side of a stretch's
// bounds (every 4096 bytes) decide as anywhere else, and so does a NUL inside the string.
TYPED_TEST(NarrowComparisonTest, TextFormsCompareAcrossLongTexts) {
    std::string base(9000, 'a');
    for (std::size_t i = 0; i < base.size(); i += 7) {
        base[i] = 'q';
    }
    std::string flipped = base;
    for (char& c : flipped) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const TypeParam left = make<TypeParam>(base.c_str());
    EXPECT_EQ(left.compareNoCase(flipped.c_str()), 0);
    for (const std::size_t at : {0u, 4095u, 4096u, 4097u, 8191u, 8192u, 8999u}) {
        SCOPED_TRACE(at);
        std::string greater = flipped;
        greater[at] = 'Z';
        EXPECT_LT(left.compareNoCase(greater.c_str()), 0);
        const std::string prefix = flipped.substr(0, at);
        EXPECT_GT(left.compareNoCase(prefix.c_str()), 0);
        EXPECT_LT(make<TypeParam>(prefix.c_str()).compareNoCase(flipped.c_str()), 0);
        // A string read as text ends at a NUL among its elements, wherever it lies.
        std::string withNul = base;
        withNul[at] = '\0';
        const TypeParam cut(withNul.data(), static_cast<std::uint32_t>(withNul.size()));
        EXPECT_EQ(cut.compareNoCase(prefix.c_str()), 0);
        EXPECT_LT(cut.compareNoCase(flipped.c_str()), 0);
    }
}

TYPED_TEST(NarrowComparisonTest, TextFormsStopAtAnEmbeddedNul) {
    const TypeParam withNul("a\0b", 3);
    EXPECT_EQ(withNul.compare("a"), 0);
    EXPECT_EQ(withNul.compareNoCase("A"), 0);
    EXPECT_GT(withNul.compare(TypeParam("a")), 0);
    EXPECT_GT(withNul.compareNoCase(TypeParam("A")), 0);
    EXPECT_NE(withNul, TypeParam("a"));
}

TEST(WideComparison, FollowsTheCurrentCLocale) {
    const WString lower(L"\u00E9t\u00E9");
    const WString upper(L"\u00C9T\u00C9");
    EXPECT_NE(lower, upper) << "the \"C\" locale maps ASCII letters only";
    CtypeLocale utf8("C.UTF-8");
    if (!utf8.active()) {
        GTEST_SKIP() << kNoUtf8Locale;
    }
    EXPECT_EQ(lower.compareNoCase(upper), 0);
    EXPECT_EQ(lower.compareNoCase(L"\u00C9T\u00C9"), 0);
    EXPECT_NE(lower.compare(upper), 0);
}

TEST(WideComparison, TextFormStopsAtAnEmbeddedNul) {
    const WString withNul(L"a\0b", 3);
    EXPECT_EQ(withNul.compare(L"a"), 0);
    EXPECT_EQ(withNul.compareNoCase(L"A"), 0);
    EXPECT_GT(withNul.compareNoCase(WString(L"A")), 0);
}

// Values that test the wide walk's quick test: ASCII letters and their neighbours, values that
// differ from a letter in the case bit alone without being letters (in other planes, or with the
// top bit set, as a negative wchar_t), and letters with a mapping outside ASCII.
constexpr wchar_t kWideValues[] = {
    L'0',
    L'@',
    L'`',
    L'A',
    L'a',
    L'Z',
    L'z',
    L'[',
    L'{',
    L'~',
    wchar_t(0xC9),
    wchar_t(0xE9),
    wchar_t(0x141),
    wchar_t(0x161),
    wchar_t(0x10041),
    wchar_t(0x10061),
    wchar_t(0x7FFFFF41),
    wchar_t(0x7FFFFF61),
    static_cast<wchar_t>(-0x1F),
    static_cast<wchar_t>(-0x3F),
};

int wideModelOrder(wchar_t a, wchar_t b) {
    const auto ua = static_cast<wchar_t>(std::towupper(static_cast<std::wint_t>(a)));
    const auto ub = static_cast<wchar_t>(std::towupper(static_cast<std::wint_t>(b)));
    return sign(std::wcsncmp(&ua, &ub, 1));
}

// Every pair of those values, at a depth that differs from pair to pair, so that it falls in
// every kind of block, behind and before letters whose case differs: the order is exactly the
// one of towupper at the pair, under the "C" locale and under another.
void expectEveryWidePairMapsLikeTowupper(const char* locale) {
    CtypeLocale active(locale);
    if (!active.active()) {
        GTEST_SKIP() << "no " << locale << " locale on this system";
    }
    SCOPED_TRACE(locale);
    std::wstring lower;
    for (int i = 0; i < 300; ++i) {
        lower.push_back(static_cast<wchar_t>(i % 5 == 4 ? L' ' : L'a' + i % 26));
    }
    std::wstring upper;
    for (const wchar_t c : lower) {
        upper.push_back(static_cast<wchar_t>(std::towupper(static_cast<std::wint_t>(c))));
    }
    std::size_t depth = 0;
    for (const wchar_t x : kWideValues) {
        for (const wchar_t y : kWideValues) {
            depth = (depth + 37) % 290;
            const std::wstring left = lower.substr(0, depth) + x + lower.substr(depth);
            const std::wstring right = upper.substr(0, depth) + y + upper.substr(depth);
            const WString l(left.data(), static_cast<std::uint32_t>(left.size()));
            const WString r(right.data(), static_cast<std::uint32_t>(right.size()));
            const int expected = wideModelOrder(x, y);
            ASSERT_EQ(sign(l.compareNoCase(r)), expected) << std::hex << x << " and " << y;
            ASSERT_EQ(sign(l.compareNoCase(right.c_str())), expected)
                << std::hex << x << " and " << y;
        }
    }
}

TEST(WideComparison, EveryPairMapsLikeTowupperInTheCLocale) {
    expectEveryWidePairMapsLikeTowupper("C");
}

TEST(WideComparison, EveryPairMapsLikeTowupperInAnotherLocale) {
    expectEveryWidePairMapsLikeTowupper("C.UTF-8");
}

// Where pairs that differ but map alike come close together (accented letters in another case
// under a locale that maps them), they are taken one at a time before blocks are tried again:
// a difference after runs of such pairs of every length, and in the middle of them, decides.
TEST(WideComparison, DecidesAfterRunsOfPairsThatMapAlike) {
    CtypeLocale utf8("C.UTF-8");
    if (!utf8.active()) {
        GTEST_SKIP() << kNoUtf8Locale;
    }
    for (const std::size_t run : {1u, 15u, 16u, 17u, 40u, 200u}) {
        std::wstring lower;
        std::wstring upper;
        for (std::size_t i = 0; i < 400; ++i) {
            const bool accented = i % 100 < run;
            lower.push_back(accented ? wchar_t(0xE9) : L'x');
            upper.push_back(accented ? wchar_t(0xC9) : L'X');
        }
        const WString left(lower.data(), static_cast<std::uint32_t>(lower.size()));
        EXPECT_EQ(left.compareNoCase(WString(upper.data(), 400)), 0);
        EXPECT_EQ(left.compareNoCase(upper.c_str()), 0);
        for (const std::size_t at : {0u, 10u, 16u, 17u, 33u, 99u, 150u, 399u}) {
            SCOPED_TRACE(::testing::Message() << "runs of " << run << ", decided at " << at);
            std::wstring greater = upper;
            greater[at] = wchar_t(0x100); // maps to itself, after every other character here
            EXPECT_LT(left.compareNoCase(WString(greater.data(), 400)), 0);
            EXPECT_LT(left.compareNoCase(greater.c_str()), 0);
        }
    }
}

// Wide texts are walked a stretch of 1024 elements at a time: differences and ends on either
// side of a stretch's bounds decide as anywhere else, and so does a NUL inside the string.
TEST(WideComparison, TextFormComparesAcrossLongTexts) {
    std::wstring base(3000, L'a');
    for (std::size_t i = 0; i < base.size(); i += 7) {
        base[i] = L'q';
    }
    std::wstring flipped = base;
    for (wchar_t& c : flipped) {
        c = static_cast<wchar_t>(std::towupper(static_cast<std::wint_t>(c)));
    }
    const WString left(base.c_str());
    EXPECT_EQ(left.compareNoCase(flipped.c_str()), 0);
    for (const std::size_t at : {0u, 1023u, 1024u, 1025u, 2047u, 2048u, 2999u}) {
        SCOPED_TRACE(at);
        std::wstring greater = flipped;
        greater[at] = L'Z';
        EXPECT_LT(left.compareNoCase(greater.c_str()), 0);
        const std::wstring prefix = flipped.substr(0, at);
        EXPECT_GT(left.compareNoCase(prefix.c_str()), 0);
        EXPECT_LT(WString(prefix.c_str()).compareNoCase(flipped.c_str()), 0);
        std::wstring withNul = base;
        withNul[at] = L'\0';
        const WString cut(withNul.data(), static_cast<std::uint32_t>(withNul.size()));
        EXPECT_EQ(cut.compareNoCase(prefix.c_str()), 0);
        EXPECT_LT(cut.compareNoCase(flipped.c_str()), 0);
    }
}

Utf8String utf8(const char* bytes) {
    return Utf8String(bytes);
}

TEST(Utf8Comparison, CountsTheBytesLeftAtTheEnd) {
    // é is two bytes: C3 A9.
    EXPECT_EQ(utf8("a").compareNoCase(utf8("a\xC3\xA9")), -2);
    EXPECT_EQ(utf8("a").compareNoCase("A\xC3\xA9"), -2);
    EXPECT_EQ(utf8("a\xC3\xA9").compare(utf8("a")), 2);
    EXPECT_EQ(utf8("A\xC3\xA9").compareNoCase("a"), 2);
}

TEST(Utf8Comparison, ComparesCodePointsWithEmbeddedNulsInsideTheString) {
    const Utf8String withNul("a\0b", 3);
    EXPECT_GT(withNul.compare(Utf8String("a")), 0);
    EXPECT_EQ(withNul.compareNoCase(Utf8String("A\0B", 3)), 0);
}

// The wide "C" facet maps ASCII letters only, whatever the current C locale is.
TEST(Utf8Comparison, MapsCaseWithTheCLocaleOnly) {
    EXPECT_EQ(utf8("\xC3\xA9T\xC3\xA9").compareNoCase("\xC3\xA9t\xC3\xA9"), 0);
    CtypeLocale utf8Locale("C.UTF-8");
    EXPECT_NE(utf8("\xC3\xA9").compareNoCase("\xC3\x89"), 0);
    EXPECT_LT(utf8("\xC3\x89").compareNoCase("\xC3\xA9"), 0); // U+00C9 < U+00E9
}

struct InvalidCase {
    const char* left;
    const char* right;
    int noCase;
    int ordinal;
    const char* what;
};

// From the first place where either side does not decode, the rest compares byte by byte (as
// unsigned values, ASCII letters mapped to upper case when ignoring case), then by the bytes left.
constexpr InvalidCase kInvalidCases[] = {
    {"\xFF", "\xFF", 0, 0, "the same malformed byte"},
    {"A\xFF", "a\xFF", 0, -1, "letters before it still compare by case"},
    {"a\xC3", "A\xC3", 0, 1, "the same truncated sequence at the end"},
    {"\xFF", "a", 1, 1, "FF against an ASCII letter, as bytes"},
    {"\x80", "\x81", -1, -1, "two lone continuation bytes"},
    {"ab\x80z", "AB\x80Z", 0, 1, "after a malformed byte the ASCII letters still ignore case"},
    {"\x80\xC3\xA9", "\x80\xC3\x89", 1, 1, "but two-byte characters compare as their bytes"},
    {"\xC3\xA9\xFF", "\xC3\xA9", 1, 1, "valid prefix, then one byte left"},
    {"\xE9t", "\xC3\xA9t", 1, 1, "a lead byte without its continuations"},
    {"\xC0\x80", "", 1, 1, "an overlong NUL against the empty text"},
};

TEST(Utf8Comparison, OrdersInvalidTextWithoutThrowing) {
    for (const InvalidCase& c : kInvalidCases) {
        SCOPED_TRACE(c.what);
        const Utf8String left(c.left);
        const Utf8String right(c.right);
        EXPECT_EQ(sign(left.compareNoCase(right)), c.noCase);
        EXPECT_EQ(sign(left.compareNoCase(c.right)), c.noCase);
        EXPECT_EQ(sign(left.compare(right)), c.ordinal);
        EXPECT_EQ(sign(left.compare(c.right)), c.ordinal);
        EXPECT_EQ(sign(right.compareNoCase(left)), -c.noCase);
        EXPECT_EQ(sign(right.compare(left)), -c.ordinal);
        EXPECT_EQ(left == right, c.noCase == 0);
    }
    EXPECT_EQ(Utf8String("ab\x80"
                         "c")
                  .compareNoCase("AB\x80"
                                 "d"),
              'c' - 'd');
}

// The same rows behind ASCII stretches of every length the equal stretches are skipped by (the
// same letters, in another case when ignoring it): the results are exactly those without them.
TEST(Utf8Comparison, StretchesBeforeADifferenceChangeNothing) {
    for (const std::size_t length : {1u, 7u, 8u, 15u, 16u, 31u, 63u, 64u, 127u, 128u, 129u, 300u}) {
        std::string lower;
        std::string upper;
        for (std::size_t i = 0; i < length; ++i) {
            lower.push_back(static_cast<char>('a' + i % 26));
            upper.push_back(static_cast<char>(i % 3 == 0 ? 'A' + i % 26 : 'a' + i % 26));
        }
        for (const InvalidCase& c : kInvalidCases) {
            SCOPED_TRACE(::testing::Message() << c.what << ", after " << length << " bytes");
            const Utf8String left(c.left);
            const Utf8String right(c.right);
            EXPECT_EQ(Utf8String((lower + c.left).c_str())
                          .compareNoCase(Utf8String((upper + c.right).c_str())),
                      left.compareNoCase(right));
            EXPECT_EQ(Utf8String((lower + c.left).c_str()).compare((lower + c.right).c_str()),
                      left.compare(right));
        }
        EXPECT_EQ(
            Utf8String((lower + "\xC3\xA9").c_str()).compareNoCase((upper + "\xC3\x89").c_str()),
            Utf8String("\xC3\xA9").compareNoCase("\xC3\x89"));
    }
}

// The skips in each form, whichever this build takes, against a model of their rule applied one
// byte pair at a time: every pair of byte values at every place of the word and the pair of
// words around it, so that a carry between bytes or a wrong first marked byte shows.

using SkipFunction = std::uint32_t (*)(const char*, const char*, std::uint32_t) noexcept;

bool isAsciiLetter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool caseAlike(unsigned char x, unsigned char y) {
    return x == y || ((x ^ y) == 0x20 && isAsciiLetter(x));
}
bool sameAscii(unsigned char x, unsigned char y) {
    return x == y && x < 0x80;
}
bool asciiCaseAlike(unsigned char x, unsigned char y) {
    return caseAlike(x, y) && x < 0x80 && y < 0x80;
}

struct SkipCase {
    const char* name;
    bool (*passes)(unsigned char, unsigned char);
    SkipFunction blocks;
    SkipFunction words;
};
const SkipCase kSkips[] = {
    {"asciiCaseAlike", caseAlike, detail::asciiCaseAlikeLength<detail::SkipForm::blocks>,
     detail::asciiCaseAlikeLength<detail::SkipForm::words>},
    {"sameAscii", sameAscii, detail::sameAsciiLength<detail::SkipForm::blocks>,
     detail::sameAsciiLength<detail::SkipForm::words>},
    {"asciiOnlyCaseAlike", asciiCaseAlike,
     detail::asciiOnlyCaseAlikeLength<detail::SkipForm::blocks>,
     detail::asciiOnlyCaseAlikeLength<detail::SkipForm::words>},
};

std::uint32_t modelLength(const SkipCase& skip, const char* a, const char* b, std::uint32_t n) {
    std::uint32_t i = 0;
    while (i < n &&
           skip.passes(static_cast<unsigned char>(a[i]), static_cast<unsigned char>(b[i]))) {
        ++i;
    }
    return i;
}

void expectBothFormsFollowTheModel(const SkipCase& skip, const std::string& a, const std::string& b,
                                   std::uint32_t offset) {
    const auto n = static_cast<std::uint32_t>(a.size()) - offset;
    const std::uint32_t expected = modelLength(skip, a.data() + offset, b.data() + offset, n);
    ASSERT_EQ(skip.blocks(a.data() + offset, b.data() + offset, n), expected)
        << skip.name << " blocks, offset " << offset;
    ASSERT_EQ(skip.words(a.data() + offset, b.data() + offset, n), expected)
        << skip.name << " words, offset " << offset;
}

TEST(NarrowSkips, BothFormsStopAtTheFirstPairTheirRuleStops) {
    // Two texts that pass every rule: equal lower-case letters, 40 bytes (several words and
    // a tail), then one pair set to every combination at each place.
    for (const SkipCase& skip : kSkips) {
        for (std::uint32_t place : {0u, 3u, 4u, 7u, 8u, 9u, 16u, 39u}) {
            std::string a(40, 'q');
            std::string b(40, 'q');
            for (int x = 0; x < 256; ++x) {
                for (int y = 0; y < 256; ++y) {
                    a[place] = static_cast<char>(x);
                    b[place] = static_cast<char>(y);
                    expectBothFormsFollowTheModel(skip, a, b, place % 3);
                }
            }
        }
    }
}

TEST(NarrowSkips, BothFormsAgreeOnRandomTextsOfEveryLength) {
    std::mt19937 random(28);
    // Mostly letters that differ in case now and then, with the odd other byte, so that runs
    // of passing pairs of every length end in every way.
    const auto byteFor = [&random](std::uint32_t draw) {
        return draw % 16 == 0 ? static_cast<char>(random() % 256)
                              : static_cast<char>('a' + random() % 26);
    };
    for (const SkipCase& skip : kSkips) {
        for (int round = 0; round < 2000; ++round) {
            const std::uint32_t size = static_cast<std::uint32_t>(random() % 100);
            std::string a;
            std::string b;
            for (std::uint32_t i = 0; i < size; ++i) {
                a.push_back(byteFor(static_cast<std::uint32_t>(random())));
                b.push_back(random() % 5 == 0 ? static_cast<char>(a.back() ^ 0x20) : a.back());
            }
            expectBothFormsFollowTheModel(skip, a, b, 0);
        }
    }
}

} // namespace
