/*
 * Builds the overflow exception here, so the cast template's header needs no exception header.
 */
#include "qor/NumericCast.h"

#include "qor/Exception.h"

namespace vyn::qor::detail {

void throwNumericCastOverflow() {
    constexpr std::int32_t kLine = 112;
    exception::throwAt(exception::OutOfRange(), kLine, "qor/NumericCast");
}

} // namespace vyn::qor::detail
