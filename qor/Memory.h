// Thin wrappers over the C library's heap: the only place the library's strings and buffers
// get their storage from. Sizes are bytes, unsigned 32-bit.
//
// Storage from these functions is released with freeMemory only. Buffers that conversion
// functions hand to the caller come from new[] instead and are released with delete[].
#pragma once

#include <cstdint>

namespace vyn::qor {

// malloc(size); throws std::bad_alloc on a null result, also for size 0.
[[nodiscard]] void* allocateOrThrow(std::uint32_t size);
// realloc(block, size); throws std::bad_alloc on a null result unless size is 0. After a
// throw the old block is still the caller's, unchanged.
[[nodiscard]] void* reallocateOrThrow(void* block, std::uint32_t size);
// malloc(size); null on failure.
[[nodiscard]] void* tryAllocate(std::uint32_t size) noexcept;
// realloc(block, size); null on failure, and then the old block stays valid and unchanged.
[[nodiscard]] void* tryReallocate(void* block, std::uint32_t size) noexcept;
// free(block); a null block is ignored.
void freeMemory(void* block) noexcept;

} // namespace vyn::qor
