// Fault injection for the library's own tests of failure paths. The hook is built into the
// library, so test programs link it like any other function, but this header is not installed:
// a program using the library has no way to make its allocations fail.
#pragma once

#include <cstdint>

namespace vyn::qor {

// While a hook is installed, each allocation or reallocation of qor/Memory.h asks it first, and
// a true answer makes the call fail as if the heap were exhausted (without touching the heap).
// Returns the previous hook; pass null to remove it.
using AllocationFaultHook = bool (*)(std::uint32_t size) noexcept;
AllocationFaultHook setAllocationFaultHook(AllocationFaultHook hook) noexcept;

} // namespace vyn::qor
