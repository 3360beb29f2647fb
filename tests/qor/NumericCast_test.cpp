/*
 * Checks that numericCast returns values the target type can hold and throws OutOfRange for those
 * it cannot, mostly with values on either side of a limit.
 */
#include "qor/NumericCast.h"

#include "qor/Exception.h"

#include <gtest/gtest.h>

#include <cstdint>

using vyn::qor::numericCast;
namespace ex = vyn::qor::exception;

namespace {

TEST(NumericCast, UnsignedToSigned32) {
    struct Case {
        std::uint32_t value;
        bool fits;
    };
    // 2147483647 is the largest std::int32_t; one more is the first value refused.
    const Case cases[] = {
        {0, true}, {1, true}, {2147483647u, true}, {2147483648u, false}, {4294967295u, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        if (c.fits) {
            EXPECT_EQ(numericCast<std::int32_t>(c.value), static_cast<std::int32_t>(c.value));
            continue;
        }
        try {
            (void)numericCast<std::int32_t>(c.value);
            ADD_FAILURE() << "no exception";
        } catch (const ex::OutOfRange& e) {
            // The location is a fixed line and file name reported by the cast, not the place of
            // this call.
            EXPECT_EQ(e.line(), 112);
            EXPECT_STREQ(e.file(), "qor/NumericCast");
        }
    }
}

TEST(NumericCast, SignedToUnsignedAndNarrowing) {
    // A plain cast would turn -1 into 4294967295.
    EXPECT_THROW((void)numericCast<std::uint32_t>(std::int32_t{-1}), ex::OutOfRange);
    EXPECT_EQ(numericCast<std::uint32_t>(std::int64_t{4294967295}), 4294967295u);
    EXPECT_THROW((void)numericCast<std::uint32_t>(std::int64_t{4294967296}), ex::OutOfRange);
    EXPECT_EQ(numericCast<std::int8_t>(std::int64_t{-128}), -128);
    EXPECT_THROW((void)numericCast<std::int8_t>(std::int64_t{-129}), ex::OutOfRange);
    EXPECT_EQ(numericCast<std::uint64_t>(std::uint32_t{7}), 7u);
}

} // namespace
