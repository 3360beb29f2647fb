#include "tests/support/AllocationFaults.h"

#include "qor/detail/AllocationFaultHook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace vyn::qor::testing {

namespace {

struct Counter {
    bool armed = false;
    bool fired = false;
    std::uint32_t seen = 0;
    std::uint32_t failing = 0;
};

Counter& counter() noexcept {
    static Counter instance;
    return instance;
}

// Counts one allocation; true when it is the one to refuse.
bool refuseThisOne() noexcept {
    Counter& c = counter();
    if (!c.armed) {
        return false;
    }
    if (++c.seen != c.failing) {
        return false;
    }
    c.fired = true;
    return true;
}

bool libraryHook(std::uint32_t) noexcept {
    return refuseThisOne();
}

void* allocateCounted(std::size_t size) {
    if (refuseThisOne()) {
        throw std::bad_alloc();
    }
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void* allocateCounted(std::size_t size, const std::nothrow_t&) noexcept {
    if (refuseThisOne()) {
        return nullptr;
    }
    return std::malloc(size == 0 ? 1 : size);
}

} // namespace

NthAllocationFails::NthAllocationFails(std::uint32_t failing) noexcept {
    counter() = Counter{true, false, 0, failing};
    setAllocationFaultHook(libraryHook);
}

bool NthAllocationFails::fired() const noexcept {
    return counter().fired;
}

void NthAllocationFails::disarm() noexcept {
    if (counter().armed) {
        counter().armed = false;
        setAllocationFaultHook(nullptr);
    }
}

std::string describeError(const std::exception_ptr& error) {
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return "std::bad_alloc";
    } catch (const std::exception& other) {
        return other.what();
    } catch (...) {
        return "an exception of an unknown type";
    }
}

std::uint32_t failEveryAllocation(const FaultCase& row, std::uint32_t limit) {
    for (std::uint32_t failing = 1; failing <= limit; ++failing) {
        const FaultRun run = row.attempt(failing);
        SCOPED_TRACE(row.name + ", allocation " + std::to_string(failing) + " failing");
        if (!run.fired) {
            EXPECT_EQ(run.error, "") << "failed without a failed allocation";
            return failing - 1;
        }
        if (run.error.empty()) {
            // The operation got round the failure (a smaller fallback block, say).
            continue;
        }
        const bool allowed = run.error == "std::bad_alloc" || run.error == kReportedFailure ||
                             std::find(row.otherErrors.begin(), row.otherErrors.end(), run.error) !=
                                 row.otherErrors.end();
        EXPECT_TRUE(allowed) << "threw " << run.error;
        if (row.guarantee == Guarantee::strong) {
            EXPECT_EQ(run.after, run.before) << "a failed run changed the objects";
        }
    }
    ADD_FAILURE() << row.name << ": still allocating after " << limit << " runs";
    return limit;
}

} // namespace vyn::qor::testing

// The program's own operator new, so that allocations through it are counted too.
void* operator new(std::size_t size) {
    return vyn::qor::testing::allocateCounted(size);
}
void* operator new[](std::size_t size) {
    return vyn::qor::testing::allocateCounted(size);
}
void* operator new(std::size_t size, const std::nothrow_t& tag) noexcept {
    return vyn::qor::testing::allocateCounted(size, tag);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return vyn::qor::testing::allocateCounted(size, tag);
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}
