#include "pelrin/Run.h"

#include "pelrin/SslStage.h"
#include "qor/StringBase.h"
#include "qor/osdep/UserAccount.h"

#include <iostream>
#include <optional>
#include <stdexcept>

namespace vyn::pelrin {

namespace {
constexpr char kAccountName[] = "webserv";
} // namespace

void checkAccount() {
    // The user database cannot tell "no such account" from "database unreadable"; both are
    // reported the same way.
    const std::optional<qor::osdep::UserId> webserv =
        qor::osdep::findUserId(qor::String(kAccountName));
    if (!webserv) {
        throw std::runtime_error("Unable to find webserv's user record");
    }
    if (qor::osdep::realUserId() != *webserv) {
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
