// Conversion of names between the library's WString and the narrow text of the process
// locale's character set, as system calls need it.
//
// Two strengths. Names handed to a system call go through the exact forms, which refuse
// (return false) rather than alter a name: a character the character set cannot represent,
// an embedded NUL, or narrow bytes that do not survive the way there and back would make the
// call open or look up something else. Text that is only shown or stored (the working
// directory, TMPDIR) goes through WString's converting constructor, where each unit that cannot be
// converted becomes '?'. Only allocation failure (std::bad_alloc) and size overflow (OutOfRange)
// throw.
#pragma once

#include "qor/StringBase.h"

namespace vyn::qor::osdep::detail {

// True when the locale's character set is one in which each byte from 1 to 0x7F is the ASCII
// character of that code and takes part in no longer sequence (UTF-8, the "C" locale's
// ANSI_X3.4-1968, ISO-8859-*), so that text of those bytes alone reads the same as code points.
[[nodiscard]] bool localeIsAsciiCompatible() noexcept;

// True when every byte in [first, last) is from 1 to 0x7F.
[[nodiscard]] bool isAsciiText(const char* first, const char* last) noexcept;

// `name` as the narrow text a system call should see. False, leaving `out` unchanged, when
// that text would not name exactly the same thing.
[[nodiscard]] bool toSystemName(const WString& name, String& out);

// Narrow text of the locale's character set as a WString, true when the conversion is exact
// (converting the result back gives the same bytes). False, leaving `out` unchanged, for bytes
// the character set does not define and for embedded NULs.
[[nodiscard]] bool fromSystemName(const String& name, WString& out);

} // namespace vyn::qor::osdep::detail
