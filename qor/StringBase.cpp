#include "qor/StringBase.h"

namespace vyn::qor {

// The four kinds are compiled once here, so every member is built (and warned about) for each
// of them even where no caller uses it yet.
template class StringBase<char, LocaleCharset>;
template class StringBase<char, Utf8Charset>;
template class StringBase<char, AsciiCharset>;
template class StringBase<wchar_t, WideCharset>;

} // namespace vyn::qor
