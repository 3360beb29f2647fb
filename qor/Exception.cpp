#include "qor/Exception.h"

#include <cstddef>
#include <iterator>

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

namespace detail {

namespace {

struct Description {
    Fixed kind;
    const char* text;
    std::uint32_t code;
};

constexpr Description kFixed[] = {
    {Fixed::OutOfRange, "Out of range", 0x8ABC7007u},
    {Fixed::BoundExceeded, "A request was made that would exceed the bounds", 0x8ABC7007u},
    {Fixed::DeserializationError, "Failed to deserialize", 0x8ABC7014u},
    {Fixed::BufferOverflow, "Buffer overflowed", 0x8ABC7017u},
    {Fixed::InvalidSequence, "Invalid UTF8 encoding sequence", 0x8ABC7030u},
    {Fixed::InvalidArgument, "Invalid argument(s)", 0x8ABC700Fu},
    {Fixed::InvalidLocale, "Invalid locale", 0x8ABC7024u},
    {Fixed::InvalidOperation, "Invalid operation", 0x8ABC700Eu},
    {Fixed::NonexistentException, "The object does not exist", 0x8ABC700Au},
    {Fixed::FileAlreadyExists, "File already exists", 0x8ABC701Bu},
    {Fixed::FileWriteFailed, "Write file operation failed", 0x8ABC7011u},
    {Fixed::FileReadFailed, "Read file operation failed", 0x8ABC7012u},
    {Fixed::ObjectAlreadyExists, "Object already exists", 0x8ABC7009u},
};

// The table is indexed by the kind, so each row must stand at its kind's place.
constexpr bool inKindOrder() noexcept {
    for (std::size_t i = 0; i < std::size(kFixed); ++i) {
        if (static_cast<std::size_t>(kFixed[i].kind) != i) {
            return false;
        }
    }
    return true;
}
static_assert(inKindOrder() &&
              std::size(kFixed) == static_cast<std::size_t>(Fixed::ObjectAlreadyExists) + 1);

const Description& describe(Fixed kind) noexcept {
    return kFixed[static_cast<std::size_t>(kind)];
}

} // namespace

const char* fixedText(Fixed kind) noexcept {
    return describe(kind).text;
}
std::int32_t fixedCode(Fixed kind) noexcept {
    return statusCode(describe(kind).code);
}

} // namespace detail

} // namespace vyn::qor::exception
