// Wraps getpwnam and getuid. getpwnam is the call a preloaded module replaces to simulate or
// break the user database, so it is called as it is, not through a reentrant variant.
#include "qor/osdep/UserAccount.h"

#include <pwd.h>
#include <unistd.h>

#include <type_traits>

namespace vyn::qor::osdep {

static_assert(std::is_unsigned_v<uid_t> && sizeof(uid_t) == sizeof(UserId),
              "every user id fits UserId unchanged");

std::optional<UserId> findUserId(const String& name) {
    if (name.hasEmbeddedNul()) {
        return std::nullopt;
    }
    const passwd* record = ::getpwnam(name.data());
    if (record == nullptr) {
        return std::nullopt;
    }
    return UserId{record->pw_uid};
}

UserId realUserId() noexcept {
    return UserId{::getuid()};
}

} // namespace vyn::qor::osdep
