/*
 * Checks the text, codes and location of exceptions that carry a system error number, through
 * construction, throwing, copying and assignment. PosixError takes its text from the platform when
 * given a number alone or when it reads errno, and keeps a text it is given. Its osErrorCode is
 * the number itself, while errorCode is mapped: 0 stays 0, ENOENT becomes 7 and the other numbers
 * checked here give 42. OSException does no such mapping and reports 42.
 */
#include "qor/osdep/OSException.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace vyn::qor::osdep {
namespace {

String text(const char* s) {
    return String(s);
}

TEST(PosixErrorTest, NumberGivesPlatformTextAndCodes) {
    struct Case {
        std::int32_t number;
        std::int32_t errorCode;
    };
    // -1 is not an errno value, yet it takes the same path: the platform's text for it and the
    // code 42.
    const Case cases[] = {
        {0, 0}, {ENOENT, 7}, {EACCES, 42}, {EINTR, 42}, {EEXIST, 42}, {-1, 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        // Copied at once, because a later strerror call may overwrite the buffer it returns.
        const std::string expected = std::strerror(c.number);
        const PosixError error(c.number);
        EXPECT_EQ(std::string(error.what()), expected);
        EXPECT_EQ(error.osErrorCode(), c.number);
        EXPECT_EQ(error.errorCode(), c.errorCode);
        // An exception has no location until it is thrown through throwAt or given one with
        // setLocation.
        EXPECT_EQ(error.line(), 0);
        EXPECT_EQ(error.file(), nullptr);
    }
}

TEST(PosixErrorTest, TextAndNumberAreKeptAsGiven) {
    const PosixError loader(text("lib.so: undefined symbol: f"), 0);
    EXPECT_STREQ(loader.what(), "lib.so: undefined symbol: f");
    EXPECT_EQ(loader.errorCode(), 0);
    EXPECT_EQ(loader.osErrorCode(), 0);

    // An empty text counts as given: it is not replaced by the platform's text for ENOENT, though
    // the number is still mapped.
    const PosixError empty(String(), ENOENT);
    EXPECT_STREQ(empty.what(), "");
    EXPECT_EQ(empty.errorCode(), 7);
}

TEST(PosixErrorTest, DefaultReadsErrnoBeforeAnythingElse) {
    for (const int number : {EACCES, ENOENT, EBADF}) {
        SCOPED_TRACE(number);
        // Set after SCOPED_TRACE, whose own work could change errno before the constructor reads
        // it.
        errno = number;
        const PosixError error;
        EXPECT_EQ(error.osErrorCode(), number);
        EXPECT_EQ(std::string(error.what()), std::string(std::strerror(number)));
    }
}

TEST(PosixErrorTest, AfterAFailedCallDescribesThatCall) {
    // The directory must not exist, so that fopen sets errno to ENOENT for the constructor that
    // follows.
    ASSERT_EQ(std::fopen("/nonexistent-dir-for-test/x", "r"), nullptr);
    const PosixError error;
    EXPECT_EQ(error.osErrorCode(), ENOENT);
    EXPECT_EQ(error.errorCode(), 7);
    EXPECT_EQ(std::string(error.what()), std::string(std::strerror(ENOENT)));
}

TEST(OSExceptionTest, DefaultAndGivenText) {
    // Unlike PosixError, the default here does not pick up errno: its number is 0.
    const OSException unknown;
    EXPECT_STREQ(unknown.what(), "Unknown error");
    EXPECT_EQ(unknown.osErrorCode(), 0);
    EXPECT_EQ(unknown.errorCode(), 42);

    const OSException given(text("boom"), ENOENT);
    EXPECT_STREQ(given.what(), "boom");
    EXPECT_EQ(given.osErrorCode(), ENOENT);
    EXPECT_EQ(given.errorCode(), 42) << "only PosixError maps ENOENT";
}

template <class Handler>
void expectCaughtAs(const char* expectedText) {
    try {
        // The thrown object must still be a PosixError. If throwAt cut it down to a base class,
        // the handler for PosixError would not match and the exception would leave this function.
        exception::throwAt(PosixError(ENOENT), 17, "qor/osdep/test");
    } catch (const Handler& caught) {
        EXPECT_STREQ(caught.what(), expectedText);
        return;
    }
    FAIL() << "not caught";
}

TEST(PosixErrorTest, CaughtThroughEveryBase) {
    const std::string expected = std::strerror(ENOENT);
    expectCaughtAs<PosixError>(expected.c_str());
    expectCaughtAs<OSException>(expected.c_str());
    expectCaughtAs<exception::Exception>(expected.c_str());
    expectCaughtAs<std::exception>(expected.c_str());
}

TEST(PosixErrorTest, ThrownCopyKeepsLocationAndCodesThroughTheBase) {
    try {
        exception::throwAt(PosixError(EACCES), 483, "qor/osdep/SharedLibrary");
    } catch (const OSException& caught) {
        EXPECT_EQ(caught.line(), 483);
        EXPECT_STREQ(caught.file(), "qor/osdep/SharedLibrary");
        EXPECT_EQ(caught.osErrorCode(), EACCES);
        EXPECT_EQ(caught.errorCode(), 42);
    }
}

TEST(PosixErrorTest, CopiesOwnTheirText) {
    // Held by pointer so that it can be destroyed while the copy lives; a shared text would then
    // dangle.
    auto original = std::make_unique<PosixError>(text("first text"), 5);
    original->setLocation(12, "file");
    const PosixError copy(*original);
    EXPECT_NE(copy.what(), original->what());
    original.reset();
    EXPECT_STREQ(copy.what(), "first text");
    EXPECT_EQ(copy.osErrorCode(), 5);
    EXPECT_EQ(copy.line(), 12);

    PosixError assigned(ENOENT);
    {
        // The source ends with this block, so the assigned object must own its text. Its code also
        // changes from 7 to 0.
        const PosixError source(text("second"), 0);
        assigned = source;
    }
    EXPECT_STREQ(assigned.what(), "second");
    EXPECT_EQ(assigned.errorCode(), 0);
}

} // namespace
} // namespace vyn::qor::osdep
