// Exceptions whose what() text is composed from a fixed prefix and a detail supplied by the
// thrower. They follow the throw convention of qor/Exception.h (throwAt) and are caught by the
// handlers of their bases; the three "2" classes keep their base's status code, so the code
// does not tell a plain exception from its detailed variant.
//
// Each object owns its composed text; a copy (and so the object a handler catches) owns a copy
// of it. Composing allocates: a constructor or copy that runs out of memory throws
// std::bad_alloc, and no half-built exception is ever thrown.
#pragma once

#include "qor/Exception.h"
#include "qor/StringBase.h"

#include <cstdint>

namespace vyn::qor::exception {

namespace detail {

// Base adds the message: what() returns it up to its first NUL; message() holds it whole,
// embedded NULs included.
template <class Base>
class WithMessage : public Base {
public:
    [[nodiscard]] const char* what() const noexcept override { return message_.data(); }
    [[nodiscard]] const String& message() const noexcept { return message_; }

protected:
    // `prefix` followed by the whole of `detail`.
    WithMessage(const char* prefix, const String& detail);
    // `prefix` followed by `path` in the locale's character set, characters it cannot
    // represent becoming '?'. Throws exception::InvalidLocale when the locale's charset has no
    // converter.
    WithMessage(const char* prefix, const WString& path);

private:
    String message_;
};

extern template class WithMessage<OutOfRange>;
extern template class WithMessage<BoundExceeded>;
extern template class WithMessage<InvalidArgument>;
extern template class WithMessage<Exception>;

} // namespace detail

// "Out of range: " followed by the detail; status code 0x8ABC7007 (-1967362041), OutOfRange's.
class OutOfRange2 : public detail::WithMessage<OutOfRange> {
public:
    explicit OutOfRange2(const String& detail);
};

// "A request was made that would exceed the bounds: " followed by the detail;
// status code 0x8ABC7007 (-1967362041), BoundExceeded's.
class BoundExceeded2 : public detail::WithMessage<BoundExceeded> {
public:
    explicit BoundExceeded2(const String& detail);
};

// "Invalid argument(s): " followed by the detail;
// status code 0x8ABC700F (-1967362033), InvalidArgument's.
class InvalidArgument2 : public detail::WithMessage<InvalidArgument> {
public:
    explicit InvalidArgument2(const String& detail);
};

// "Access denied: " followed by the path, converted to the locale's character set;
// status code 0x8ABC7019 (-1967362023).
class AccessDenied : public detail::WithMessage<Exception> {
public:
    explicit AccessDenied(const WString& path);

    [[nodiscard]] std::int32_t errorCode() const noexcept override;
};

} // namespace vyn::qor::exception
