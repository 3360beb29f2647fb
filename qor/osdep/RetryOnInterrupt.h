// Repeating a system call that a signal interrupted. A call that fails with EINTR did nothing,
// so repeating it is always sound for the calls it is used on; those whose interruption must
// reach the caller (a single read or write, chdir, close) simply do not use it.
#pragma once

#include <cerrno>

namespace vyn::qor::osdep {
namespace detail {

// How a call reports failure: a null pointer (opendir, readdir) or a negative integer.
template <class T>
[[nodiscard]] constexpr bool callFailed(T* result) noexcept {
    return result == nullptr;
}
template <class T>
[[nodiscard]] constexpr bool callFailed(T result) noexcept {
    return result < 0;
}

} // namespace detail

// Calls `call` until it returns something other than a failure with errno EINTR; that
// result, with errno as the last call left it. `call` returns an integer (int, ssize_t, ...),
// failing with -1, or a pointer, failing with null.
template <class Call>
[[nodiscard]] auto retryOnInterrupt(Call call) noexcept(noexcept(call())) {
    auto result = call();
    while (detail::callFailed(result) && errno == EINTR) {
        result = call();
    }
    return result;
}

} // namespace vyn::qor::osdep
