// Wraps strerror: the platform's description of an error number is copied into the exception
// at once, before another C library call can overwrite the shared description buffer.
#include "qor/osdep/OSException.h"

#include <cerrno>
#include <cstring>

namespace vyn::qor::osdep {

namespace {

constexpr std::int32_t kOsErrorCode = 42;
constexpr std::int32_t kNoErrorCode = 0;
constexpr std::int32_t kNotFoundCode = 7;

String describe(std::int32_t code) {
    return String(std::strerror(code));
}

} // namespace

OSException::OSException() : message_("Unknown error") {}

OSException::OSException(const String& text, std::int32_t code) : message_(text), code_(code) {}

OSException::~OSException() = default;

const char* OSException::what() const noexcept {
    return message_.data();
}

std::int32_t OSException::errorCode() const noexcept {
    return kOsErrorCode;
}

std::int32_t OSException::osErrorCode() const noexcept {
    return code_;
}

// errno is read in the argument, before String or strerror can touch it.
PosixError::PosixError() : PosixError(errno) {}

PosixError::PosixError(std::int32_t code) : OSException(describe(code), code) {}

PosixError::PosixError(const String& text, std::int32_t code) : OSException(text, code) {}

std::int32_t PosixError::errorCode() const noexcept {
    switch (osErrorCode()) {
    case 0:
        return kNoErrorCode;
    case ENOENT:
        return kNotFoundCode;
    default:
        return OSException::errorCode();
    }
}

} // namespace vyn::qor::osdep
