// Path names: joining, splitting, the working and temporary directories, and two file-type
// tests. The only separator is "/".
//
// Apart from currentDirectory, absolutePath, tempDirectory and the file-type tests these are
// pure string functions: they never consult the file system, resolve "." or "..", or collapse
// separator runs except where stated. Nothing here throws on its own account; only allocation
// (std::bad_alloc) and size overflow (OutOfRange) of the strings built can fail. Operating-system
// failures become false or the empty string.
#pragma once

#include "qor/StringBase.h"

namespace vyn::qor::osdep {

[[nodiscard]] constexpr wchar_t separator() noexcept {
    return L'/';
}
[[nodiscard]] constexpr bool isSeparator(wchar_t element) noexcept {
    return element == separator();
}

// True when the first element is "/"; the empty path is relative.
[[nodiscard]] bool isAbsolute(const WString& path) noexcept;

// `second` when it is absolute or `first` is empty; otherwise `first` and `second` with
// exactly one "/" put between them unless `first` already ends in one. An empty `second`
// gives `first` followed by "/".
[[nodiscard]] WString joinPath(const WString& first, const WString& second);
[[nodiscard]] String joinPath(const String& first, const String& second);

// Everything before the separator run that precedes the file part, so the result ends in a
// separator only when it is the path's leading run itself ("/", "//"): "a//b" gives "a",
// "/a" gives "/", "a" gives "". A path of separators only (or empty) comes back unchanged.
[[nodiscard]] WString directoryPart(const WString& path);
// The elements after the last "/": the whole path when there is none, empty when the path
// ends in "/".
[[nodiscard]] WString filePart(const WString& path);

// The working directory; empty when the platform cannot report it. Bytes the locale's
// character set does not define become '?'.
[[nodiscard]] WString currentDirectory();
// The working directory for "."; otherwise joinPath(currentDirectory(), path), so an absolute
// path is returned unchanged and nothing is resolved ("./x" gives cwd + "/./x").
[[nodiscard]] WString absolutePath(const WString& path);
// The value of "TMPDIR" when set (even to the empty string), otherwise "/tmp"; not checked.
[[nodiscard]] WString tempDirectory();

// True when the absolute path `text` names a directory, following symbolic links. False for a
// relative or null text, for every failure of stat (EINTR is retried) and for a name that the
// locale's character set cannot represent exactly.
[[nodiscard]] bool isDirectory(const wchar_t* text);
// True when the absolute path `text` is itself a symbolic link (lstat). False as for
// isDirectory.
[[nodiscard]] bool isSymbolicLink(const wchar_t* text);
// The narrow form takes any path, relative ones included, exactly as given.
[[nodiscard]] bool isSymbolicLink(const char* text);

} // namespace vyn::qor::osdep
