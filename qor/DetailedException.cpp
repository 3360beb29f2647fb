#include "qor/DetailedException.h"

namespace vyn::qor::exception {

namespace detail {

template <class Base>
WithMessage<Base>::WithMessage(const char* prefix, const String& detail)
    : message_(String(prefix), detail) {}

template <class Base>
WithMessage<Base>::WithMessage(const char* prefix, const WString& path) : message_(prefix) {
    message_.append(path);
}

template class WithMessage<OutOfRange>;
template class WithMessage<BoundExceeded>;
template class WithMessage<InvalidArgument>;
template class WithMessage<Exception>;

} // namespace detail

namespace {
constexpr std::int32_t kAccessDeniedCode = static_cast<std::int32_t>(0x8ABC7019u);
} // namespace

OutOfRange2::OutOfRange2(const String& detail) : WithMessage("Out of range: ", detail) {}

BoundExceeded2::BoundExceeded2(const String& detail)
    : WithMessage("A request was made that would exceed the bounds: ", detail) {}

InvalidArgument2::InvalidArgument2(const String& detail)
    : WithMessage("Invalid argument(s): ", detail) {}

AccessDenied::AccessDenied(const WString& path) : WithMessage("Access denied: ", path) {}

std::int32_t AccessDenied::errorCode() const noexcept {
    return kAccessDeniedCode;
}

} // namespace vyn::qor::exception
