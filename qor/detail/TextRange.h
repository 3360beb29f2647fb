// Range rules the UTF-8 encoder and decoder share: what counts as empty text, which outputs are
// valid and how much room they have, and how a whole-range conversion reports an output that
// was too small.
#pragma once

#include "qor/Exception.h"

#include <cstddef>
#include <cstdint>

namespace vyn::qor::detail {

// A null start, or a start at or after the end, is empty text: nothing of it is read.
template <class T>
[[nodiscard]] bool isEmptyRange(const T* first, const T* last) noexcept {
    return first == nullptr || first >= last;
}

// Elements available from `out` to `limit` (out <= limit), capped so that a count of them
// always fits the 32-bit results.
template <class T>
[[nodiscard]] std::uint32_t roomBefore(const T* out, const T* limit) noexcept {
    const auto available = static_cast<std::size_t>(limit - out);
    return available > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(available);
}

// A partial conversion's output must be a real buffer whose start is not beyond its limit;
// otherwise InvalidArgument with the given location. A start at the limit is a full buffer.
template <class Out>
void requireOutput(const Out* outStart, const Out* outLimit, std::int32_t line, const char* file) {
    if (outStart == nullptr || outStart > outLimit) {
        exception::throwAt(exception::InvalidArgument{}, line, file);
    }
}

// Runs a partial conversion over all of [first, last) and throws BufferOverflow with the given
// location when the output ended first; what was written stays.
template <class In, class Out, class Partial>
std::uint32_t convertWhole(Partial partial, const In* first, const In* last, Out* outStart,
                           const Out* outLimit, std::int32_t overflowLine, const char* file) {
    const In* cursor = first;
    const std::uint32_t written = partial(cursor, last, outStart, outLimit);
    if (!isEmptyRange(cursor, last)) {
        exception::throwAt(exception::BufferOverflow{}, overflowLine, file);
    }
    return written;
}

} // namespace vyn::qor::detail
