/*
 * The checks share this throw; the line passed in tells them apart.
 */
#include "qor/SafeInteger.h"

#include "qor/Exception.h"

namespace vyn::qor::detail {

void throwSafeIntegerOverflow(std::int32_t line) {
    exception::throwAt(exception::OutOfRange(), line, "qor/SafeInteger");
}

} // namespace vyn::qor::detail
