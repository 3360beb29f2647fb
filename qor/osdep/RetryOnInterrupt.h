// Repeating a system call that a signal interrupted. A call that fails with EINTR did nothing,
// so repeating it is always sound for the calls it is used on; those whose interruption must
// reach the caller (a single read or write, chdir, close) simply do not use it.
#pragma once

#include <cerrno>

namespace vyn::qor::osdep {

// Calls `call` until it returns something other than -1 with errno EINTR; that result, with
// errno as the last call left it. `call` returns an integer (int, ssize_t, ...).
template <class Call>
[[nodiscard]] auto retryOnInterrupt(Call call) noexcept(noexcept(call())) {
    auto result = call();
    while (result == -1 && errno == EINTR) {
        result = call();
    }
    return result;
}

} // namespace vyn::qor::osdep
