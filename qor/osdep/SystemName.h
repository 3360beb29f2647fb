// Names on their way to a system call: a path or a symbol name, held as a WString at the
// library's interfaces, becomes the narrow text of the current LC_CTYPE locale's character set.
//
// Unlike the string kinds' conversions, which put '?' for what the charset cannot represent,
// this conversion is exact or refused: a substituted or cut-off name would make the system call
// act on a different file or symbol than the one named.
#pragma once

#include "qor/StringBase.h"

namespace vyn::qor::osdep {

// Stores the locale's narrow text of `name` in `out` and returns true. Returns false, leaving
// `out` unchanged, when `name` holds a NUL or a value that is no code point, or a character the
// locale's character set cannot represent exactly, or when the converted text would hold a NUL
// byte. An empty name gives empty text (and true). Throws InvalidLocale when iconv has no
// converter for the locale's charset, OutOfRange when the name is too long to convert within
// 32-bit sizes, std::bad_alloc when memory runs out; `out` is unchanged then too.
[[nodiscard]] bool toSystemName(const WString& name, String& out);

} // namespace vyn::qor::osdep
