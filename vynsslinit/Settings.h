// The initialiser's settings, all taken from the environment of the process that loads it:
//
//   VYNSSLINIT_DIR          absolute directory of the key and certificate; by default the
//                           build's VYNSSLINIT_DEFAULT_DIR (the packages set /var/lib/pelrin),
//                           and in a build that leaves it empty ".vynsslinit" in the home
//                           directory of the account the process runs as (its user-database
//                           record, not $HOME)
//   VYNSSLINIT_KEY          the kind of a new key, a name of KeyKind.h's table; by default
//                           its first row ("ec-p256")
//   VYNSSLINIT_VALID_DAYS   validity of a new certificate, 1 to 36500 days (default 825)
//   VYNSSLINIT_RENEW_DAYS   renewal margin, 0 to 36500 days (default 30) and less than the
//                           validity: a certificate that expires sooner than that is replaced
//
// A variable that is set, even to the empty string, must hold a valid value.
#pragma once

#include "vynsslinit/KeyKind.h"

#include <string>

namespace vyn::sslinit {

struct Settings {
    std::string directory;
    const KeyKind* key = &kDefaultKeyKind;
    int validDays = 825;
    int renewDays = 30;
};

// Reads the settings. Throws Failure naming the variable when a value is not valid (a margin
// not smaller than the validity would make every run replace the pair), or when
// the default directory cannot be found because the account has no user record or no
// absolute home directory.
[[nodiscard]] Settings readSettings();

} // namespace vyn::sslinit
