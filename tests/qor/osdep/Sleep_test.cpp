#include "qor/osdep/Sleep.h"

#include "tests/support/Interrupter.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vyn::qor::osdep {
namespace {

TEST(SleepTest, RequestSplitsIntoSecondsAndNanoseconds) {
    struct Case {
        std::uint32_t milliseconds;
        long long seconds;
        long nanoseconds;
    };
    const Case cases[] = {
        {0, 0, 0},    {1, 0, 1000000},      {999, 0, 999000000},
        {1000, 1, 0}, {1500, 1, 500000000}, {4294967295U, 4294967, 295000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.milliseconds);
        const std::timespec request = detail::sleepRequest(c.milliseconds);
        EXPECT_EQ(static_cast<long long>(request.tv_sec), c.seconds);
        EXPECT_EQ(request.tv_nsec, c.nanoseconds);
    }
}

TEST(SleepTest, SignalsDuringTheSleepDoNotShortenIt) {
    constexpr std::uint32_t milliseconds = 300;
    using Clock = std::chrono::steady_clock;
    std::uint32_t handledBefore = 0;
    std::uint32_t handledAfter = 0;
    Clock::duration slept{};
    {
        const testing::Interrupter interrupter;
        handledBefore = testing::Interrupter::handled();
        const Clock::time_point start = Clock::now();
        sleepMilliseconds(milliseconds);
        slept = Clock::now() - start;
        handledAfter = testing::Interrupter::handled();
    }
    EXPECT_GT(handledAfter, handledBefore) << "no signal arrived during the sleep";
    EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(slept).count(),
              milliseconds * 1000LL);
}

} // namespace
} // namespace vyn::qor::osdep
