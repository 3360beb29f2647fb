// Preloaded into the built tool in place of the C library's getpwnam: the lookup throws an
// object that is not a std::exception, the way a failing foreign library's code may. This
// reaches the tool's last-resort handler through the real executable, without a hook in it.
#include <pwd.h>

namespace {
struct NotAStandardException {
    int code;
};
} // namespace

// The C library leaves getpwnam without a no-throw declaration because it is a cancellation
// point; were it noexcept, the throw below would end in std::terminate before the tool's
// handler and the test would prove nothing.
static_assert(!noexcept(::getpwnam("")), "getpwnam must be allowed to throw");

extern "C" passwd* getpwnam(const char*) {
    throw NotAStandardException{42};
}
