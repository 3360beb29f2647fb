#include "pelrin/Run.h"

#include "pelrin/SslStage.h"

#include <pwd.h>
#include <unistd.h>

#include <iostream>
#include <stdexcept>

namespace vyn::pelrin {

namespace {
constexpr char kAccountName[] = "webserv";
} // namespace

void checkAccount() {
    // getpwnam cannot tell "no such account" from "database unreadable" reliably; both are
    // reported the same way.
    const passwd* record = ::getpwnam(kAccountName);
    if (record == nullptr) {
        throw std::runtime_error("Unable to find webserv's user record");
    }
    if (::getuid() != record->pw_uid) {
        throw std::runtime_error("Only webserv may run this program");
    }
}

void runSequence() {
    checkAccount();
    runSslStage();
}

int runGuarded() {
    try {
        runSequence();
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "[Pelrin] std::exception: " << error.what() << "\n";
        return 1;
    } catch (...) {
        std::cerr << "[Pelrin] Unknown exception!\n";
        throw;
    }
}

} // namespace vyn::pelrin
