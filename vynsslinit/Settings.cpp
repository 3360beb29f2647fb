// Reading the settings from the environment, and the account's home directory from the user
// database.
#include "vynsslinit/Settings.h"

#include "vynsslinit/Failure.h"
#include "vynsslinit/Files.h"

#include "qor/osdep/UserAccount.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <vector>

namespace vyn::sslinit {
namespace {

constexpr char kDirectoryVariable[] = "VYNSSLINIT_DIR";
constexpr char kKeyVariable[] = "VYNSSLINIT_KEY";
constexpr char kValidDaysVariable[] = "VYNSSLINIT_VALID_DAYS";
constexpr char kRenewDaysVariable[] = "VYNSSLINIT_RENEW_DAYS";
constexpr char kDefaultDirectoryName[] = ".vynsslinit";
constexpr int kMostDays = 36500;

struct KeyName {
    const char* name;
    KeyKind kind;
};
constexpr KeyName kKeyNames[] = {
    {"ec-p256", KeyKind::ecP256}, {"rsa-2048", KeyKind::rsa2048}, {"rsa-3072", KeyKind::rsa3072}};

[[noreturn]] void failSetting(const char* variable, const std::string& value,
                              const std::string& expected) {
    fail(std::string(variable) + " must be " + expected + ", not \"" + printable(value) + "\"");
}

// Decimal digits only: no sign, no blanks, nothing after the number.
int dayCount(const char* variable, int least, int fallback) {
    const char* text = std::getenv(variable);
    if (text == nullptr) {
        return fallback;
    }
    const std::string value = text;
    int days = 0;
    const char* end = value.data() + value.size();
    const auto [stop, error] = std::from_chars(value.data(), end, days);
    if (value.empty() || value[0] == '-' || error != std::errc() || stop != end || days < least ||
        days > kMostDays) {
        failSetting(variable, value,
                    "a whole number of days from " + std::to_string(least) + " to " +
                        std::to_string(kMostDays));
    }
    return days;
}

KeyKind keyKind() {
    const char* text = std::getenv(kKeyVariable);
    if (text == nullptr) {
        return KeyKind::ecP256;
    }
    const std::string value = text;
    for (const KeyName& entry : kKeyNames) {
        if (value == entry.name) {
            return entry.kind;
        }
    }
    failSetting(kKeyVariable, value, "ec-p256, rsa-2048 or rsa-3072");
}

// The process's environment may name another account's home (a $HOME left over from su or
// sudo) or none at all; the user record of the real user id is the one the files belong to.
std::string homeDirectory() {
    const uid_t uid = qor::osdep::realUserId();
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    passwd record{};
    passwd* found = nullptr;
    int error = 0;
    while ((error = ::getpwuid_r(uid, &record, buffer.data(), buffer.size(), &found)) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr) {
        fail("no user record for user id " + std::to_string(uid) + " to find the default " +
             kDirectoryVariable);
    }
    const std::string home = record.pw_dir == nullptr ? "" : record.pw_dir;
    if (home.empty() || home[0] != '/') {
        fail("the home directory of user id " + std::to_string(uid) +
             " is not an absolute path; set " + kDirectoryVariable);
    }
    return home;
}

// The directory a library built for one service (VYNSSLINIT_DEFAULT_DIR: the packages name
// /var/lib/pelrin) uses without VYNSSLINIT_DIR, whoever runs it and whatever their home;
// empty otherwise, for ".vynsslinit" in the home.
constexpr char kBuiltInDirectory[] = VYNSSLINIT_DEFAULT_DIR;

std::string directory() {
    if (const char* text = std::getenv(kDirectoryVariable)) {
        const std::string value = text;
        if (value.empty() || value[0] != '/') {
            failSetting(kDirectoryVariable, value, "an absolute path");
        }
        return value;
    }
    if (kBuiltInDirectory[0] != '\0') {
        return kBuiltInDirectory;
    }
    return pathIn(homeDirectory(), kDefaultDirectoryName);
}

} // namespace

Settings readSettings() {
    Settings settings;
    settings.key = keyKind();
    settings.validDays = dayCount(kValidDaysVariable, 1, settings.validDays);
    settings.renewDays = dayCount(kRenewDaysVariable, 0, settings.renewDays);
    settings.directory = directory();
    return settings;
}

} // namespace vyn::sslinit
