/*
 * Checks AtomicInt32 first on one thread and then under contention. The single-threaded tests pin
 * down what each operation returns and what it leaves stored: a step returns the new value, while
 * an exchange or compare-exchange returns the old one. The last test builds a spin lock from
 * compareExchange and store, so it relies on those return values as well as on atomicity and
 * memory ordering.
 */
#include "qor/osdep/AtomicInt32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>
#include <type_traits>
#include <vector>

using vyn::qor::osdep::AtomicInt32;

namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

static_assert(!std::is_copy_constructible_v<AtomicInt32>);
static_assert(!std::is_copy_assignable_v<AtomicInt32>);
// The object is exactly as large and as aligned as a plain 32-bit integer, so adding a member or a
// virtual function stops the build here.
static_assert(sizeof(AtomicInt32) == 4 && alignof(AtomicInt32) == 4);

struct StepCase {
    std::int32_t start;
    std::int32_t afterIncrement;
    std::int32_t afterDecrement;
};

TEST(AtomicInt32, IncrementAndDecrementReturnTheStoredValueAndWrap) {
    // At the ends of the range a step wraps instead of overflowing: kMax incremented gives kMin,
    // and kMin decremented gives kMax.
    const StepCase cases[] = {
        {0, 1, -1}, {1, 2, 0}, {-1, 0, -2}, {kMax, kMin, kMax - 1}, {kMin, kMin + 1, kMax},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.start);
        AtomicInt32 up(c.start);
        EXPECT_EQ(up.increment(), c.afterIncrement);
        EXPECT_EQ(up.load(), c.afterIncrement);
        AtomicInt32 down(c.start);
        EXPECT_EQ(down.decrement(), c.afterDecrement);
        EXPECT_EQ(down.load(), c.afterDecrement);
    }
}

TEST(AtomicInt32, DecrementsPastZero) {
    AtomicInt32 count(1);
    EXPECT_EQ(count.decrement(), 0);
    EXPECT_EQ(count.decrement(), -1);
}

TEST(AtomicInt32, CompareExchangeReplacesOnlyTheExpectedValue) {
    struct Case {
        std::int32_t start;
        std::int32_t expected;
        std::int32_t desired;
        std::int32_t found;
        std::int32_t after;
    };
    // The result is the value found, whether or not it was replaced, so a caller knows it
    // succeeded when the result equals `expected`. Starting at 6 with 5 expected, the call returns
    // 6 and leaves 6.
    const Case cases[] = {
        {5, 5, 7, 5, 7},
        {6, 5, 7, 6, 6},
        {0, 0, 1, 0, 1},
        {1, 0, 1, 1, 1},
        {kMin, kMin, kMax, kMin, kMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.start << " cas(" << c.expected << ", " << c.desired << ")");
        AtomicInt32 cell(c.start);
        EXPECT_EQ(cell.compareExchange(c.expected, c.desired), c.found);
        EXPECT_EQ(cell.load(), c.after);
    }
}

TEST(AtomicInt32, ExchangeAndStore) {
    AtomicInt32 cell(4);
    EXPECT_EQ(cell.exchange(9), 4);
    EXPECT_EQ(cell.load(), 9);
    cell.store(-3);
    EXPECT_EQ(cell.load(), -3);
}

TEST(AtomicInt32, ComparisonsAreSigned) {
    // If -1 were compared as unsigned it would be the largest value, and `cell > 0` would hold.
    const AtomicInt32 cell(-1);
    EXPECT_FALSE(cell > 0);
    EXPECT_TRUE(cell >= -1);
    EXPECT_FALSE(cell >= 0);
    EXPECT_TRUE(cell > kMin);
    EXPECT_TRUE(cell == -1);
    EXPECT_FALSE(cell == 1);
    EXPECT_TRUE(cell != 0);
    EXPECT_FALSE(cell != -1);
    EXPECT_EQ(AtomicInt32().load(), 0);
}

// Lost updates show as a final count below the number of increments; a compare-exchange
// that two threads could win at once, or a store that did not publish the plain writes made
// before it, shows as a plain counter (guarded by a lock word) that misses updates.
TEST(AtomicInt32, NoUpdateIsLostUnderContention) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 5000;
    AtomicInt32 counter(0);
    AtomicInt32 lock(0);
    int guarded = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                counter.increment();
                counter.increment();
                counter.decrement();
                // Only the thread that finds 0 has changed it to 1 and owns the lock; the others
                // get 1 back and try again.
                while (lock.compareExchange(0, 1) != 0) {
                    std::this_thread::yield();
                }
                ++guarded;
                // This hands the lock on. The next owner must see the increment of the plain
                // `guarded` made just before it.
                lock.store(0);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Each round adds two and takes one away, a net gain of one, so 8 threads of 5000 rounds end
    // at 40000.
    EXPECT_EQ(counter.load(), kThreads * kRounds);
    EXPECT_EQ(guarded, kThreads * kRounds);
    EXPECT_EQ(lock.load(), 0);
}

} // namespace
