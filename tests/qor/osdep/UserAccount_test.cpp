#include "qor/osdep/UserAccount.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <optional>

namespace vyn::qor::osdep {
namespace {

// Every Linux user database has root with id 0; the other names are nobody's.
TEST(FindUserId, AnswersTheRecordsIdOrNoRecord) {
    struct Case {
        const char* what;
        String name;
        std::optional<UserId> expected;
    };
    const Case cases[] = {
        {"root", String("root"), UserId{0}},
        {"no such account", String("qor-test-no-such-account"), std::nullopt},
        {"the empty name", String(""), std::nullopt},
        {"a prefix of root", String("roo"), std::nullopt},
        // The database would see "root" and answer for it.
        {"root followed by a NUL and more", String("root\0x", 6), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(findUserId(c.name), c.expected);
    }
}

// The id realUserId() gives in a child whose real and effective ids are set apart: the
// child's exit status, or -1 when the ids could not be set.
int realIdSeenWith(uid_t real, uid_t effective) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setresuid(real, effective, 0) != 0 || ::geteuid() != effective) {
            ::_exit(255);
        }
        // Exit statuses hold 8 bits: report which of the two ids came back.
        const UserId seen = realUserId();
        ::_exit(seen == real ? 1 : (seen == effective ? 2 : 3));
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) == 255) {
        return -1;
    }
    return WEXITSTATUS(status);
}

TEST(RealUserId, IsTheRealIdNotTheEffectiveOne) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "setting a child's real and effective user ids apart needs root";
    }
    constexpr uid_t kNobody = 65534;
    EXPECT_EQ(realIdSeenWith(kNobody, 0), 1) << "real nobody, effective root";
    EXPECT_EQ(realIdSeenWith(0, kNobody), 1) << "real root, effective nobody";
}

} // namespace
} // namespace vyn::qor::osdep
