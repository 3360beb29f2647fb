/*
 * Forwards heap requests to malloc, realloc and free, first asking an optional process-wide hook
 * whether to simulate a failure. The throwing forms call the null-returning ones and turn null
 * into std::bad_alloc, so both pass the same hook. Releasing never consults it.
 */
#include "qor/Memory.h"

#include "qor/detail/AllocationFaultHook.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace vyn::qor {

namespace {

std::atomic<AllocationFaultHook> faultHook{nullptr};

bool injectedFailure(std::uint32_t size) noexcept {
    // Read once into a local, so a concurrent exchange to null cannot fall between the test and
    // the call.
    const AllocationFaultHook hook = faultHook.load(std::memory_order_relaxed);
    return hook != nullptr && hook(size);
}

} // namespace

void* tryAllocate(std::uint32_t size) noexcept {
    if (injectedFailure(size)) {
        return nullptr;
    }
    return std::malloc(size);
}

void* tryReallocate(void* block, std::uint32_t size) noexcept {
    // realloc to 0 bytes releases the block, so a simulated failure there would leak it.
    if (size != 0 && injectedFailure(size)) {
        return nullptr;
    }
    return std::realloc(block, size);
}

void* allocateOrThrow(std::uint32_t size) {
    void* block = tryAllocate(size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void* reallocateOrThrow(void* block, std::uint32_t size) {
    void* moved = tryReallocate(block, size);
    // With size 0, null can mean the block was released, not a failure.
    if (moved == nullptr && size != 0) {
        throw std::bad_alloc();
    }
    return moved;
}

void freeMemory(void* block) noexcept {
    if (block != nullptr) {
        std::free(block);
    }
}

AllocationFaultHook setAllocationFaultHook(AllocationFaultHook hook) noexcept {
    return faultHook.exchange(hook);
}

} // namespace vyn::qor
