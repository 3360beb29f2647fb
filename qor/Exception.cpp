#include "qor/Exception.h"

namespace vyn::qor::exception {

namespace {

// Status codes are 32-bit values written in hex; the signed field holds their bit pattern.
constexpr std::int32_t statusCode(std::uint32_t bits) noexcept {
    return static_cast<std::int32_t>(bits);
}

} // namespace

Exception::~Exception() = default;

const char* Exception::what() const noexcept {
    return "unspecified exception";
}
std::int32_t Exception::errorCode() const noexcept {
    return statusCode(0xFFFFFFFFu);
}

void Exception::setLocation(std::int32_t line, const char* file) noexcept {
    line_ = line;
    file_ = file;
}

const char* OutOfRange::what() const noexcept {
    return "Out of range";
}
std::int32_t OutOfRange::errorCode() const noexcept {
    return statusCode(0x8ABC7007u);
}

const char* BoundExceeded::what() const noexcept {
    return "A request was made that would exceed the bounds";
}
std::int32_t BoundExceeded::errorCode() const noexcept {
    return statusCode(0x8ABC7007u);
}

const char* DeserializationError::what() const noexcept {
    return "Failed to deserialize";
}
std::int32_t DeserializationError::errorCode() const noexcept {
    return statusCode(0x8ABC7014u);
}

const char* BufferOverflow::what() const noexcept {
    return "Buffer overflowed";
}
std::int32_t BufferOverflow::errorCode() const noexcept {
    return statusCode(0x8ABC7017u);
}

const char* InvalidSequence::what() const noexcept {
    return "Invalid UTF8 encoding sequence";
}
std::int32_t InvalidSequence::errorCode() const noexcept {
    return statusCode(0x8ABC7030u);
}

const char* InvalidArgument::what() const noexcept {
    return "Invalid argument(s)";
}
std::int32_t InvalidArgument::errorCode() const noexcept {
    return statusCode(0x8ABC700Fu);
}

const char* InvalidLocale::what() const noexcept {
    return "Invalid locale";
}
std::int32_t InvalidLocale::errorCode() const noexcept {
    return statusCode(0x8ABC7024u);
}

const char* InvalidOperation::what() const noexcept {
    return "Invalid operation";
}
std::int32_t InvalidOperation::errorCode() const noexcept {
    return statusCode(0x8ABC700Eu);
}

const char* NonexistentException::what() const noexcept {
    return "The object does not exist";
}
std::int32_t NonexistentException::errorCode() const noexcept {
    return statusCode(0x8ABC700Au);
}

const char* FileAlreadyExists::what() const noexcept {
    return "File already exists";
}
std::int32_t FileAlreadyExists::errorCode() const noexcept {
    return statusCode(0x8ABC701Bu);
}

const char* FileWriteFailed::what() const noexcept {
    return "Write file operation failed";
}
std::int32_t FileWriteFailed::errorCode() const noexcept {
    return statusCode(0x8ABC7011u);
}

const char* FileReadFailed::what() const noexcept {
    return "Read file operation failed";
}
std::int32_t FileReadFailed::errorCode() const noexcept {
    return statusCode(0x8ABC7012u);
}

const char* ObjectAlreadyExists::what() const noexcept {
    return "Object already exists";
}
std::int32_t ObjectAlreadyExists::errorCode() const noexcept {
    return statusCode(0x8ABC7009u);
}

} // namespace vyn::qor::exception
