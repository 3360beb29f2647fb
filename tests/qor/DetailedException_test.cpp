/*
 * Checks the exception classes that append a caller's detail to a fixed prefix. The typed suite
 * runs one set of checks over three such classes, taking the expected prefix and base class from a
 * variant struct; plain tests cover the shared status code and the class whose detail is a wide
 * path. Where an object must be thrown, throwFromScope does it, and its local detail is gone by
 * the time a handler reads the text.
 */
#include "qor/DetailedException.h"

#include "qor/Exception.h"
#include "qor/StringBase.h"
#include "tests/qor/CtypeLocale.h"
#include "tests/qor/StringTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <string>

namespace {

namespace exception = vyn::qor::exception;
using vyn::qor::String;
using vyn::qor::WString;
using vyn::qor::testing::content;
using vyn::qor::testing::CtypeLocale;
using vyn::qor::testing::FaultInjection;
using vyn::qor::testing::kNoUtf8Locale;

// The three detailed variants of fixed-text classes, with what distinguishes them.
template <class Detailed, class Base>
struct Variant {
    using Type = Detailed;
    using BaseType = Base;
};
struct OutOfRangeVariant : Variant<exception::OutOfRange2, exception::OutOfRange> {
    static constexpr const char* prefix = "Out of range: ";
};
struct BoundExceededVariant : Variant<exception::BoundExceeded2, exception::BoundExceeded> {
    static constexpr const char* prefix = "A request was made that would exceed the bounds: ";
};
struct InvalidArgumentVariant : Variant<exception::InvalidArgument2, exception::InvalidArgument> {
    static constexpr const char* prefix = "Invalid argument(s): ";
};

template <class V>
class DetailedVariant : public ::testing::Test {};
using Variants = ::testing::Types<OutOfRangeVariant, BoundExceededVariant, InvalidArgumentVariant>;
TYPED_TEST_SUITE(DetailedVariant, Variants);

// Detail is String or WString, whichever E is built from; both start here from the same narrow
// text.
template <class E, class Detail>
[[noreturn]] void throwFromScope(const char* detailText) {
    // The detail and the thrown object's original both die before the handler runs.
    const Detail detail(detailText);
    exception::throwAt(E(detail), 42, "qor/Test");
}

TYPED_TEST(DetailedVariant, ComposesThePrefixAndTheDetail) {
    using E = typename TypeParam::Type;
    const std::string prefix = TypeParam::prefix;
    const struct {
        const char* detail;
        std::string expected;
    } cases[] = {
        {"", prefix},
        {"offset 7", prefix + "offset 7"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.detail);
        const E error{String(test.detail)};
        EXPECT_EQ(std::string(error.what()), test.expected);
        EXPECT_EQ(content(error.message()), test.expected);
        EXPECT_EQ(error.line(), 0);
        EXPECT_EQ(error.file(), nullptr);
    }
}

TYPED_TEST(DetailedVariant, KeepsTheBaseStatusCodeAndIsCaughtThroughTheBases) {
    using E = typename TypeParam::Type;
    using Base = typename TypeParam::BaseType;
    EXPECT_EQ(E(String("x")).errorCode(), Base().errorCode());
    try {
        throwFromScope<E, String>("lost");
    } catch (const Base& error) {
        EXPECT_EQ(std::string(error.what()), std::string(TypeParam::prefix) + "lost");
        EXPECT_EQ(error.line(), 42);
        EXPECT_STREQ(error.file(), "qor/Test");
    }
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument list.
    EXPECT_THROW((throwFromScope<E, String>("x")), exception::Exception);
    EXPECT_THROW((throwFromScope<E, String>("x")), std::exception);
}

TYPED_TEST(DetailedVariant, EmbeddedNulEndsWhatButNotTheMessage) {
    using E = typename TypeParam::Type;
    // The explicit length 3 carries the NUL into the detail. what() is read as a C string and so
    // ends after the a, while message() keeps all three characters.
    const E error{String("a\0b", 3u)};
    const std::string prefix = TypeParam::prefix;
    EXPECT_EQ(std::string(error.what()), prefix + "a");
    EXPECT_EQ(content(error.message()), prefix + std::string("a\0b", 3));
}

TYPED_TEST(DetailedVariant, CopiesOwnTheirText) {
    using E = typename TypeParam::Type;
    auto original = std::make_unique<E>(String("detail"));
    const E copy(*original);
    // This compares addresses, not text: equal pointers would mean a shared buffer, which the
    // reset below could leave dangling.
    EXPECT_NE(copy.what(), original->what());
    original.reset();
    EXPECT_EQ(std::string(copy.what()), std::string(TypeParam::prefix) + "detail");
}

TYPED_TEST(DetailedVariant, ExhaustedHeapPropagatesFromTheConstructor) {
    using E = typename TypeParam::Type;
    // The detail is built before the faults start, so the bad_alloc can come only from
    // constructing E.
    const String detail("detail");
    const FaultInjection heapExhausted;
    // Braces are needed here: E(detail); would declare a variable named detail instead of
    // constructing a temporary.
    EXPECT_THROW(E{detail}, std::bad_alloc);
}

TEST(OutOfRangeVariants, AllShareOneStatusCode) {
    const String detail("d");
    const std::int32_t code = exception::OutOfRange().errorCode();
    EXPECT_EQ(exception::OutOfRange2(detail).errorCode(), code);
    EXPECT_EQ(exception::BoundExceeded().errorCode(), code);
    EXPECT_EQ(exception::BoundExceeded2(detail).errorCode(), code);
}

TEST(AccessDenied, NamesThePathInTheLocaleCharset) {
    // With parentheses instead of braces this would declare a function, not an object.
    const exception::AccessDenied empty{WString()};
    EXPECT_STREQ(empty.what(), "Access denied: ");
    // -1967362023 is 0x8ABC7019 read as a signed 32-bit value: 2327605273 - 4294967296.
    EXPECT_EQ(empty.errorCode(), -1967362023);
    // Under the C locale a character ASCII lacks becomes '?'.
    const exception::AccessDenied accented{WString(L"/srv/caf\u00e9")};
    EXPECT_STREQ(accented.what(), "Access denied: /srv/caf?");

    CtypeLocale utf8("C.UTF-8");
    // Skipping at this point loses only the UTF-8 check, since the C locale checks have already
    // run.
    if (!utf8.active()) {
        GTEST_SKIP() << kNoUtf8Locale;
    }
    // A new object is built while UTF-8 is active; the accented letter is then the two bytes C3 A9
    // instead of '?'.
    EXPECT_STREQ(exception::AccessDenied(WString(L"/srv/caf\u00e9")).what(),
                 "Access denied: /srv/caf\xC3\xA9");
}

TEST(AccessDenied, IsCaughtAsExceptionWithItsOwnText) {
    try {
        throwFromScope<exception::AccessDenied, WString>("/etc/secret");
    } catch (const exception::Exception& error) {
        EXPECT_STREQ(error.what(), "Access denied: /etc/secret");
        EXPECT_EQ(error.errorCode(), static_cast<std::int32_t>(0x8ABC7019u));
    }
    EXPECT_THROW((throwFromScope<exception::AccessDenied, WString>("/x")), std::exception);
}

} // namespace
