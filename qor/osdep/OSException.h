// Failures the operating system reports: an error number and the text that describes it.
//
// The text is composed when the object is built and owned by it, so what() stays valid for
// the object's life whatever the C library does to its own description buffer afterwards.
// Building the text allocates; std::bad_alloc then leaves the constructor.
#pragma once

#include "qor/Exception.h"
#include "qor/StringBase.h"

#include <cstdint>

namespace vyn::qor::osdep {

// Status code 0x0000002A (42) for every OS failure; PosixError refines it.
class OSException : public exception::Exception {
public:
    // "Unknown error", error number 0.
    OSException();
    OSException(const String& text, std::int32_t code);
    OSException(const OSException&) = default;
    OSException& operator=(const OSException&) = default;
    ~OSException() override;

    // The whole message as NUL-terminated narrow text.
    [[nodiscard]] const char* what() const noexcept override;
    // 42 for every OS failure; subclasses refine it.
    [[nodiscard]] std::int32_t errorCode() const noexcept override;
    // The errno value carried, or 0 when there is none.
    [[nodiscard]] virtual std::int32_t osErrorCode() const noexcept;

private:
    String message_;
    std::int32_t code_ = 0;
};

// Status code 0x00000000 (0) for error number 0 (the loader's failures), 0x00000007 (7) for
// ENOENT, otherwise 0x0000002A (42), OSException's.
class PosixError : public OSException {
public:
    // The description of the errno value current on entry, which is read before anything
    // else can change it.
    PosixError();
    // The platform's description of `code` (strerror).
    explicit PosixError(std::int32_t code);
    PosixError(const String& text, std::int32_t code);

    // 0 for error number 0 (the loader's failures), 7 for ENOENT, otherwise 42.
    [[nodiscard]] std::int32_t errorCode() const noexcept override;
};

} // namespace vyn::qor::osdep
