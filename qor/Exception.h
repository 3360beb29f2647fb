// The library's exception hierarchy: every failure inside vyn::qor is thrown as one of these.
//
// Each class has a fixed what() text and a fixed 32-bit status code, given beside its
// declaration in hex and, in brackets, as errorCode() returns it, a signed 32-bit value: a
// program that prints -1967362000 has caught an InvalidSequence. The codes of qor/osdep's
// OSException and PosixError are small numbers; see qor/osdep/OSException.h.
//
// A thrown object also records the source line and source file of the statement that threw
// it; those values are part of the library's interface (they tell which check failed), so
// throw sites pass fixed numbers through throwAt() rather than __LINE__. what() never shows
// the location.
#pragma once

#include <cstdint>
#include <exception>

namespace vyn::qor::exception {

// The root. Its own text and code are used only when it is thrown directly, which nothing in
// the library does; it exists as the common base that one handler can catch.
// "unspecified exception"; status code 0xFFFFFFFF (-1).
class Exception : public std::exception {
public:
    Exception() noexcept = default;
    Exception(const Exception&) noexcept = default;
    Exception& operator=(const Exception&) noexcept = default;
    ~Exception() override;

    // A static text that stays valid for the life of the program (fixed-text classes), or of
    // the object (classes that compose their text).
    [[nodiscard]] const char* what() const noexcept override;
    // The class's status code; two classes may share one (OutOfRange and BoundExceeded do).
    [[nodiscard]] virtual std::int32_t errorCode() const noexcept;

    // Records the throwing statement. `file` is not copied: it must be a string literal.
    void setLocation(std::int32_t line, const char* file) noexcept;
    // 0 and null until setLocation ran; some throw sites deliberately leave them unset.
    [[nodiscard]] std::int32_t line() const noexcept { return line_; }
    [[nodiscard]] const char* file() const noexcept { return file_; }

private:
    std::int32_t line_ = 0;
    const char* file_ = nullptr;
};

namespace detail {

// The subclasses whose what() text and status code are fixed, each a row of the one table in
// Exception.cpp.
enum class Fixed : std::uint8_t {
    OutOfRange,
    BoundExceeded,
    DeserializationError,
    BufferOverflow,
    InvalidSequence,
    InvalidArgument,
    InvalidLocale,
    InvalidOperation,
    NonexistentException,
    FileAlreadyExists,
    FileWriteFailed,
    FileReadFailed,
    ObjectAlreadyExists,
};
[[nodiscard]] const char* fixedText(Fixed kind) noexcept;
[[nodiscard]] std::int32_t fixedCode(Fixed kind) noexcept;

// The body every fixed-text class shares; the text is static, so what() returns the same pointer
// for every object of the class.
template <Fixed Kind>
class FixedException : public Exception {
public:
    [[nodiscard]] const char* what() const noexcept override { return fixedText(Kind); }
    [[nodiscard]] std::int32_t errorCode() const noexcept override { return fixedCode(Kind); }
};

} // namespace detail

// "Out of range"; status code 0x8ABC7007 (-1967362041) (BoundExceeded's too).
class OutOfRange : public detail::FixedException<detail::Fixed::OutOfRange> {};
// "A request was made that would exceed the bounds";
// status code 0x8ABC7007 (-1967362041) (OutOfRange's too).
class BoundExceeded : public detail::FixedException<detail::Fixed::BoundExceeded> {};
// "Failed to deserialize"; status code 0x8ABC7014 (-1967362028).
class DeserializationError : public detail::FixedException<detail::Fixed::DeserializationError> {};
// "Buffer overflowed"; status code 0x8ABC7017 (-1967362025).
class BufferOverflow : public detail::FixedException<detail::Fixed::BufferOverflow> {};
// "Invalid UTF8 encoding sequence"; status code 0x8ABC7030 (-1967362000).
class InvalidSequence : public detail::FixedException<detail::Fixed::InvalidSequence> {};
// "Invalid argument(s)"; status code 0x8ABC700F (-1967362033).
class InvalidArgument : public detail::FixedException<detail::Fixed::InvalidArgument> {};
// "Invalid locale"; status code 0x8ABC7024 (-1967362012).
class InvalidLocale : public detail::FixedException<detail::Fixed::InvalidLocale> {};
// "Invalid operation"; status code 0x8ABC700E (-1967362034).
class InvalidOperation : public detail::FixedException<detail::Fixed::InvalidOperation> {};
// "The object does not exist"; status code 0x8ABC700A (-1967362038).
class NonexistentException : public detail::FixedException<detail::Fixed::NonexistentException> {};
// "File already exists"; status code 0x8ABC701B (-1967362021).
class FileAlreadyExists : public detail::FixedException<detail::Fixed::FileAlreadyExists> {};
// "Write file operation failed"; status code 0x8ABC7011 (-1967362031).
class FileWriteFailed : public detail::FixedException<detail::Fixed::FileWriteFailed> {};
// "Read file operation failed"; status code 0x8ABC7012 (-1967362030).
class FileReadFailed : public detail::FixedException<detail::Fixed::FileReadFailed> {};
// "Object already exists"; status code 0x8ABC7009 (-1967362039).
class ObjectAlreadyExists : public detail::FixedException<detail::Fixed::ObjectAlreadyExists> {};

// The throw convention: record the fixed location of the throw site, then throw by value.
template <class E>
[[noreturn]] void throwAt(E error, std::int32_t line, const char* file) {
    error.setLocation(line, file);
    throw error;
}

} // namespace vyn::qor::exception
