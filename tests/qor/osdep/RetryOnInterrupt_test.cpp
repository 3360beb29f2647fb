#include "qor/osdep/RetryOnInterrupt.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using vyn::qor::osdep::retryOnInterrupt;

// A call that fails `failures` times with `error` and then succeeds with `success`.
template <class Result>
struct ScriptedCall {
    int failures;
    int error;
    Result failure;
    Result success;
    int calls = 0;

    Result operator()() {
        ++calls;
        if (calls <= failures) {
            errno = error;
            return failure;
        }
        return success;
    }
};

int someObject = 0;

TEST(RetryOnInterrupt, IntegerCallsAreRepeatedOnlyAfterEintr) {
    ScriptedCall<long> interrupted{3, EINTR, -1, 42};
    EXPECT_EQ(retryOnInterrupt([&] { return interrupted(); }), 42);
    EXPECT_EQ(interrupted.calls, 4);

    ScriptedCall<long> refused{1, EACCES, -1, 42};
    EXPECT_EQ(retryOnInterrupt([&] { return refused(); }), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(refused.calls, 1);
}

TEST(RetryOnInterrupt, PointerCallsAreRepeatedOnlyAfterEintr) {
    ScriptedCall<int*> interrupted{2, EINTR, nullptr, &someObject};
    EXPECT_EQ(retryOnInterrupt([&] { return interrupted(); }), &someObject);
    EXPECT_EQ(interrupted.calls, 3);

    ScriptedCall<int*> refused{1, ENOENT, nullptr, &someObject};
    EXPECT_EQ(retryOnInterrupt([&] { return refused(); }), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(refused.calls, 1);
}

// A success leaves errno as the call left it, whatever it was: EINTR there is not a failure.
TEST(RetryOnInterrupt, ASuccessWithEintrInErrnoIsNotRepeated) {
    ScriptedCall<int> call{0, 0, -1, 0};
    errno = EINTR;
    EXPECT_EQ(retryOnInterrupt([&] { return call(); }), 0);
    EXPECT_EQ(call.calls, 1);
}

} // namespace
