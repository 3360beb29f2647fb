// Switching the C library's character-type locale inside a test without leaking it to others.
#pragma once

#include <clocale>
#include <string>

namespace vyn::qor::testing {

// Sets LC_CTYPE for the lifetime of the object and puts the previous locale back afterwards,
// so a failing test cannot leave the process in another locale.
class CtypeLocale {
public:
    explicit CtypeLocale(const char* name) : saved_(std::setlocale(LC_CTYPE, nullptr)) {
        active_ = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    ~CtypeLocale() { std::setlocale(LC_CTYPE, saved_.c_str()); }
    CtypeLocale(const CtypeLocale&) = delete;
    CtypeLocale& operator=(const CtypeLocale&) = delete;

    [[nodiscard]] bool active() const noexcept { return active_; }

private:
    std::string saved_;
    bool active_ = false;
};

inline constexpr const char* kNoUtf8Locale =
    "setlocale(LC_CTYPE, \"C.UTF-8\") failed: no UTF-8 locale";

} // namespace vyn::qor::testing
