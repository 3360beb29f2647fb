// Preloaded into the built tool to set its real and effective user ids apart once it has
// started. Ids that differ already at execve would mark the program for secure execution, and
// the loader would then drop LD_PRELOAD and with it the simulated user database.
//
// PELRIN_TEST_RUID and PELRIN_TEST_EUID give the ids; an absent one is left unchanged, and
// with neither the module does nothing. Any failure aborts with a message: a test that
// silently ran under the wrong ids would prove nothing.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void fail(const char* what, const char* detail) {
    std::fprintf(stderr, "pelrin_test_setids: %s: %s\n", what, detail);
    std::abort();
}

// The id named by the variable, or `unchanged` when it is not set.
uid_t requestedId(const char* variable, uid_t unchanged) {
    const char* text = std::getenv(variable);
    if (text == nullptr) {
        return unchanged;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value >= unchanged) {
        fail(variable, "not a user id");
    }
    return static_cast<uid_t>(value);
}

struct SetIdsBeforeMain {
    SetIdsBeforeMain() {
        const auto unchanged = static_cast<uid_t>(-1);
        const uid_t real = requestedId("PELRIN_TEST_RUID", unchanged);
        const uid_t effective = requestedId("PELRIN_TEST_EUID", unchanged);
        if (real == unchanged && effective == unchanged) {
            return;
        }
        if (::setresuid(real, effective, unchanged) != 0) {
            fail("setresuid", std::strerror(errno));
        }
        uid_t nowReal = 0;
        uid_t nowEffective = 0;
        uid_t nowSaved = 0;
        if (::getresuid(&nowReal, &nowEffective, &nowSaved) != 0 ||
            (real != unchanged && nowReal != real) ||
            (effective != unchanged && nowEffective != effective)) {
            fail("setresuid", "ids not in effect");
        }
    }
};

const SetIdsBeforeMain setIdsBeforeMain;

} // namespace
