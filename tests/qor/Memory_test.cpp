#include "qor/Memory.h"

#include "qor/detail/AllocationFaultHook.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>

namespace qor = vyn::qor;

namespace {

bool failEverything(std::uint32_t) noexcept {
    return true;
}

// Installs a hook for the lifetime of the object, so a failing test cannot leave it behind.
class FaultInjection {
public:
    explicit FaultInjection(qor::AllocationFaultHook hook)
        : previous_(qor::setAllocationFaultHook(hook)) {}
    ~FaultInjection() { qor::setAllocationFaultHook(previous_); }
    FaultInjection(const FaultInjection&) = delete;
    FaultInjection& operator=(const FaultInjection&) = delete;

private:
    qor::AllocationFaultHook previous_;
};

TEST(Memory, ExhaustedHeapThrowsBadAllocFromTheThrowingForms) {
    void* block = qor::allocateOrThrow(8);
    std::memcpy(block, "keep me", 8);
    {
        FaultInjection failing(failEverything);
        EXPECT_THROW((void)qor::allocateOrThrow(1), std::bad_alloc);
        EXPECT_THROW((void)qor::allocateOrThrow(0), std::bad_alloc);
        EXPECT_THROW((void)qor::reallocateOrThrow(block, 64), std::bad_alloc);
        EXPECT_EQ(qor::tryAllocate(16), nullptr);
        EXPECT_EQ(qor::tryReallocate(block, 64), nullptr);
    }
    // A failed reallocation leaves the old block with the caller, unchanged.
    EXPECT_STREQ(static_cast<const char*>(block), "keep me");
    qor::freeMemory(block);
}

TEST(Memory, ReallocationToZeroIsNotAFailure) {
    void* block = qor::allocateOrThrow(16);
    // Even with the heap failing: a null answer to a request for 0 bytes is success.
    FaultInjection failing(failEverything);
    void* result = block;
    EXPECT_NO_THROW(result = qor::reallocateOrThrow(block, 0));
    // The C library releases the block and answers null.
    EXPECT_EQ(result, nullptr);
    qor::freeMemory(result);
}

} // namespace
