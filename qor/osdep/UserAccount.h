// The system user database and the caller's identity, as the tool's account check needs them.
//
// A lookup answers "no record" rather than throwing: the C library cannot tell a missing
// account from a database it could not read, so both give the same answer. Nothing is cached;
// every call asks the database again.
#pragma once

#include "qor/StringBase.h"

#include <cstdint>
#include <optional>

namespace vyn::qor::osdep {

// A user id as the kernel counts them.
using UserId = std::uint32_t;

// The user id in the user database's record for the account `name` (text of the locale's
// character set); no value when there is no record or the database cannot be read. A name with
// an embedded NUL is never looked up, since the database would see another, shorter name: no
// value. Not noexcept: a lookup the process has been given in place of the C library's may
// throw, and what it throws passes through unchanged.
[[nodiscard]] std::optional<UserId> findUserId(const String& name);

// The calling process's real user id; the effective one plays no part.
[[nodiscard]] UserId realUserId() noexcept;

} // namespace vyn::qor::osdep
