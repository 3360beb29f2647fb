// Conversion of names between the library's WString and the narrow text of the process
// locale's character set, as system calls need it.
//
// Two strengths. Names handed to a system call go through the exact forms, which refuse
// (return false) rather than alter a name: a character the character set cannot represent,
// an embedded NUL, or narrow bytes that do not survive the way there and back would make the
// call open or look up something else. Text that is only shown or stored (the working
// directory, TMPDIR) goes through WString's converting constructor, where each unit that cannot be
// converted becomes '?'. Only allocation failure (std::bad_alloc) and size overflow
// (exception::OutOfRange) throw.
#pragma once

#include "qor/StringBase.h"

namespace vyn::qor::osdep::detail {

// `name` as the narrow text a system call should see. False, leaving `out` unchanged, when
// that text would not name exactly the same thing.
[[nodiscard]] bool toSystemName(const WString& name, String& out);

// Narrow text of the locale's character set as a WString, true when the conversion is exact
// (converting the result back gives the same bytes). False, leaving `out` unchanged, for bytes
// the character set does not define and for embedded NULs.
[[nodiscard]] bool fromSystemName(const String& name, WString& out);
// The same for `length` bytes at `name`, as the system hands a name over, without a narrow
// copy first: an ASCII name costs one allocation, that of the result.
[[nodiscard]] bool fromSystemName(const char* name, std::uint32_t length, WString& out);

// Whether the locale's character set has each byte 1-0x7F as the ASCII character of that code
// and in no longer sequence (UTF-8, ISO-8859-*, the "C" locale's ASCII), so that an ASCII name
// is the same text narrow and wide. It changes only with the locale.
[[nodiscard]] bool localeIsAsciiCompatible() noexcept;
// Widens `length` bytes at `name` one to one into `out`, which holds `length` elements: true
// when every byte was ASCII (1-0x7F); false otherwise, `out` then holding the bytes widened all
// the same.
[[nodiscard]] bool widenAscii(const char* name, std::uint32_t length, WString& out) noexcept;
// The same into the `length` elements at `out`.
[[nodiscard]] bool widenAscii(const char* name, std::uint32_t length, wchar_t* out) noexcept;

} // namespace vyn::qor::osdep::detail
