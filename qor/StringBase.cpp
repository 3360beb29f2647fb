#include "qor/StringBase.h"

#include "qor/DetailedException.h"

namespace vyn::qor {

namespace detail {

void throwStringOffsetOutOfRange(std::uint32_t line) {
    exception::throwAt(exception::OutOfRange2(String("String offset out of range")),
                       numericCast<std::int32_t>(line), "qor/StringBase");
}

} // namespace detail

// The four kinds are compiled once here, so every member is built (and warned about) for each
// of them even where no caller uses it yet.
template class StringBase<char, LocaleCharset>;
template class StringBase<char, Utf8Charset>;
template class StringBase<char, AsciiCharset>;
template class StringBase<wchar_t, WideCharset>;

} // namespace vyn::qor
