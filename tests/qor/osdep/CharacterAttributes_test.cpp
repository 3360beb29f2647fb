/*
 * Checks character classification and case mapping for char and wchar_t, and also the byte
 * upper-case table and the shared "C" locale object. The small predicates at the top supply the
 * expected answers, and queries() pairs them with the member functions under test.
 * expectCClasses() and expectCCase() walk the values 0 to 0xFF, handing the tested object a value
 * converted by character() while the expected side works on the plain unsigned number. The typed
 * tests apply both walks to default-built and "C"-named objects. The remaining tests deal with a
 * UTF-8 locale, a change of the current C locale and threads racing for the shared object.
 */
#include "qor/osdep/CharacterAttributes.h"

#include "qor/DetailedException.h"

#include "tests/qor/CtypeLocale.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vyn::qor;
using osdep::CharacterAttributes;

// The "C" locale's classes, written out from the ASCII code chart rather than taken from any
// table, so that a lookup with a sign-extended byte or a wrong mask shows up. No value from
// 0x80 on belongs to any class.
bool inRange(unsigned v, unsigned low, unsigned high) {
    return v >= low && v <= high;
}
bool cUpper(unsigned v) {
    return inRange(v, 'A', 'Z');
}
bool cLower(unsigned v) {
    return inRange(v, 'a', 'z');
}
bool cDigit(unsigned v) {
    return inRange(v, '0', '9');
}
bool cAlpha(unsigned v) {
    return cUpper(v) || cLower(v);
}
bool cXDigit(unsigned v) {
    return cDigit(v) || inRange(v, 'a', 'f') || inRange(v, 'A', 'F');
}
// The range from '\t' to '\r' is 0x09 to 0x0D, so it also takes in newline, vertical tab and form
// feed.
bool cSpace(unsigned v) {
    return v == ' ' || inRange(v, '\t', '\r');
}
bool cPrint(unsigned v) {
    return inRange(v, 0x20, 0x7E);
}
// Defined by exclusion: '_' (0x5F) counts because it is neither letter nor digit, while the space
// (0x20) falls just below the range.
bool cPunct(unsigned v) {
    return inRange(v, 0x21, 0x7E) && !cAlpha(v) && !cDigit(v);
}
bool cCntrl(unsigned v) {
    return v < 0x20 || v == 0x7F;
}
bool cAlnum(unsigned v) {
    return cAlpha(v) || cDigit(v);
}
bool cGraph(unsigned v) {
    return inRange(v, 0x21, 0x7E);
}

// One row of the comparison: the name only labels a failure, and the expected predicate takes
// unsigned so that it never sees a negative char.
template <class C>
struct Query {
    const char* name;
    bool (CharacterAttributes<C>::*query)(C) const;
    bool (*expected)(unsigned);
};

template <class C>
std::vector<Query<C>> queries() {
    using A = CharacterAttributes<C>;
    return {
        {"isUpper", &A::isUpper, cUpper},    {"isLower", &A::isLower, cLower},
        {"isAlpha", &A::isAlpha, cAlpha},    {"isDigit", &A::isDigit, cDigit},
        {"isXDigit", &A::isXDigit, cXDigit}, {"isSpace", &A::isSpace, cSpace},
        {"isPrint", &A::isPrint, cPrint},    {"isPunct", &A::isPunct, cPunct},
        {"isCntrl", &A::isCntrl, cCntrl},    {"isAlnum", &A::isAlnum, cAlnum},
        {"isGraph", &A::isGraph, cGraph},
    };
}

// Every byte value through the form's own character type: for char, values from 0x80 on are
// negative on x86-64 and positive on ARM, and must be classified alike.
template <class C>
C character(unsigned v) {
    // Where char is signed, 0xE9 becomes -23 here; the wide form keeps 0xE9 as a positive code.
    if constexpr (sizeof(C) == 1) {
        return static_cast<C>(static_cast<unsigned char>(v));
    } else {
        return static_cast<C>(v);
    }
}

template <class C>
void expectCClasses(const CharacterAttributes<C>& attributes) {
    for (const Query<C>& q : queries<C>()) {
        for (unsigned v = 0; v <= 0xFF; ++v) {
            EXPECT_EQ((attributes.*q.query)(character<C>(v)), q.expected(v))
                << q.name << " of 0x" << std::hex << v;
        }
    }
}

template <class C>
void expectCCase(const CharacterAttributes<C>& attributes) {
    for (unsigned v = 0; v <= 0xFF; ++v) {
        // ASCII cases lie 0x20 apart: 'q' (0x71) gives 'Q' (0x51), while '{' (0x7B) is no letter
        // and must come back unchanged.
        const unsigned upper = cLower(v) ? v - 0x20 : v;
        const unsigned lower = cUpper(v) ? v + 0x20 : v;
        EXPECT_EQ(attributes.toUpper(character<C>(v)), character<C>(upper)) << std::hex << v;
        EXPECT_EQ(attributes.toLower(character<C>(v)), character<C>(lower)) << std::hex << v;
    }
}

template <class C>
class CharacterAttributesTest : public ::testing::Test {};
using Forms = ::testing::Types<char, wchar_t>;
struct FormNames {
    template <class C>
    static std::string GetName(int) {
        return sizeof(C) == 1 ? "narrow" : "wide";
    }
};
TYPED_TEST_SUITE(CharacterAttributesTest, Forms, FormNames);

TYPED_TEST(CharacterAttributesTest, DefaultFormClassifiesEveryByteAsTheCLocale) {
    expectCClasses(CharacterAttributes<TypeParam>());
}

TYPED_TEST(CharacterAttributesTest, NamedCLocaleClassifiesEveryByteLikeTheDefault) {
    expectCClasses(CharacterAttributes<TypeParam>("C"));
}

TYPED_TEST(CharacterAttributesTest, MapsTheCaseOfAsciiLettersOnly) {
    expectCCase(CharacterAttributes<TypeParam>());
    expectCCase(CharacterAttributes<TypeParam>("C"));
}

TYPED_TEST(CharacterAttributesTest, UnknownLocaleNameThrowsInvalidArgument2) {
    // The cast gives both list elements the type const char*; a bare nullptr would leave the
    // list's element type undeducible.
    for (const char* name : {"xx_NOWHERE.NOCHARSET", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(name == nullptr ? "null" : name);
        try {
            CharacterAttributes<TypeParam> attributes(name);
            // Reached only if the constructor returns; an exception of another type passes the
            // handler below and fails the test through the framework.
            ADD_FAILURE() << "constructed";
        } catch (const exception::InvalidArgument2& error) {
            // Line and file are values the exception carries, so they are compared with fixed
            // constants and not with a position in this test.
            EXPECT_EQ(error.line(), 110);
            EXPECT_STREQ(error.file(), "qor/osdep/CharacterAttributes");
            const std::string message = error.what();
            const std::string prefix = "Invalid argument(s): ";
            EXPECT_EQ(message.substr(0, prefix.size()), prefix);
            EXPECT_GT(message.size(), prefix.size()) << "the standard library's text is missing";
        }
    }
}

// A locale other than "C" really is consulted: é (U+00E9) is a lower-case letter there.
TEST(CharacterAttributesNamed, WideFormFollowsTheNamedLocale) {
    // Declared outside the try block so that the object outlives it and only construction can lead
    // to the skip.
    std::unique_ptr<CharacterAttributes<wchar_t>> utf8;
    try {
        utf8 = std::make_unique<CharacterAttributes<wchar_t>>("C.UTF-8");
    } catch (const exception::InvalidArgument2&) {
        GTEST_SKIP() << "no C.UTF-8 locale on this system";
    }
    EXPECT_TRUE(utf8->isAlpha(L'\u00E9'));
    EXPECT_TRUE(utf8->isLower(L'\u00E9'));
    EXPECT_EQ(utf8->toUpper(L'\u00E9'), L'\u00C9');
    EXPECT_EQ(utf8->toLower(L'\u00C9'), L'\u00E9');
    EXPECT_FALSE(CharacterAttributes<wchar_t>().isAlpha(L'\u00E9'));
    EXPECT_EQ(CharacterAttributes<wchar_t>().toUpper(L'\u00E9'), L'\u00E9');
}

void expectTableOfToupper() {
    const osdep::ByteUpperCase map = osdep::currentByteUpperCase();
    // Stays within 0 to 255 because std::toupper is defined only for unsigned char values and EOF.
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(map.upper[b], std::toupper(b)) << b;
    }
}

TEST(ByteUpperCase, IsToupperOfTheCurrentCLocale) {
    EXPECT_TRUE(osdep::currentByteUpperCase().asciiOnly);
    expectTableOfToupper();
    {
        // This object must be gone before the checks after the block, which expect the "C" locale
        // to be current again.
        vyn::qor::testing::CtypeLocale utf8("C.UTF-8");
        if (!utf8.active()) {
            GTEST_SKIP() << vyn::qor::testing::kNoUtf8Locale;
        }
        expectTableOfToupper();
    }
    EXPECT_TRUE(osdep::currentByteUpperCase().asciiOnly) << "back in the \"C\" locale";
    expectTableOfToupper();
}

TEST(CLocale, IsTheCLocaleAndAlreadyBuiltBeforeMain) {
    EXPECT_EQ(osdep::cLocale().name(), "C");
    EXPECT_EQ(&osdep::cLocale(), &osdep::cLocale());
}

TEST(CLocale, ThreadsRacingForItAllGetTheSameObject) {
    constexpr int kThreads = 16;
    std::atomic<int> ready{0};
    // Sized up front so that each thread writes only its own slot, which needs no lock.
    std::vector<const std::locale*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            // Holds every thread until all 16 have started; otherwise the early ones could finish
            // before the last begins, and nothing would overlap.
            while (ready.load() < kThreads) {
                std::this_thread::yield();
            }
            seen[static_cast<std::size_t>(i)] = &osdep::cLocale();
            // Each thread also builds its own objects from it while the others do.
            EXPECT_EQ(CharacterAttributes<char>().toUpper('q'), 'Q');
        });
    }
    // Joining comes before the slots are read, and before the locals the threads hold by reference
    // go out of scope.
    for (std::thread& t : threads) {
        t.join();
    }
    for (const std::locale* p : seen) {
        EXPECT_EQ(p, &osdep::cLocale());
    }
}

} // namespace
