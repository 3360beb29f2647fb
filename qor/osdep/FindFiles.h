// Wildcard file finding over the C library's glob: the paths that match a shell pattern, as
// WStrings, sorted as glob sorts them.
//
// "." and ".." are never listed by the matching itself. There is no brace or tilde expansion,
// and a pattern that matches nothing gives an empty list, never the pattern. A pattern the
// locale cannot represent exactly is refused (exception::InvalidArgument, line 417 of
// "qor/osdep/FindFiles"); a match whose name the locale cannot represent exactly is skipped by
// find(pattern) and fails find(pattern, options) with osdep::PosixError (EILSEQ, line 417), so no
// listed path ever names another file than the one found. glob's results are always released.
#pragma once

#include "qor/StringBase.h"
#include "qor/osdep/WStringList.h"

#include <cstdint>

namespace vyn::qor::osdep {

class FindFiles {
public:
    // Wildcards also match a leading ".".
    static constexpr std::uint32_t findHidden = 1;
    // Only directories (symbolic links to them included), each listed with a trailing "/".
    // isDirectory decides, so a relative pattern lists none.
    static constexpr std::uint32_t findDirectoriesOnly = 2;
    // A match that is a symbolic link (absolute paths only) is listed as the link's stored
    // text.
    static constexpr std::uint32_t findResolveLinks = 4;
    // After the matches, the entries "." and ".." of the directory of the first path glob
    // returned (also when that path is "." or ".." and not listed), unfiltered.
    static constexpr std::uint32_t findAddDotEntries = 8;

    // No options; directories that cannot be read are skipped.
    // Throws osdep::PosixError (417) when glob fails otherwise (out of memory),
    // exception::InvalidArgument (417) for a refused pattern, exception::OutOfRange (line 163 of
    // "qor/SafeInteger") for a list too long.
    [[nodiscard]] WStringList find(const WString& pattern) const;
    // As find(pattern), but a directory that cannot be read ends the search with osdep::PosixError
    // (417) carrying glob's errno (EACCES, ...), as does a match the locale cannot represent
    // (EILSEQ); a directory that does not exist only holds no match. With findResolveLinks
    // also the exceptions of readSymbolicLink.
    [[nodiscard]] WStringList find(const WString& pattern, std::uint32_t options) const;
};

namespace detail {

// glob's matches for the narrow `pattern`, handed one by one, in glob's order, to
// visit(context, path, count), count being the number of matches; glob's storage is released
// afterwards also when visit throws. No match calls nothing. With `stopAtUnreadable` an unreadable
// directory throws osdep::PosixError (417); every other glob failure throws it too. `options` are
// FindFiles's, and kUnsorted: the matches come in the order the directories hold them, which saves
// sorting a walk that visits every entry anyway.
inline constexpr std::uint32_t kUnsorted = 1u << 31;
using MatchVisitor = void (*)(void* context, const char* path, std::uint32_t count);
void forEachMatch(const String& pattern, std::uint32_t options, bool stopAtUnreadable,
                  MatchVisitor visit, void* context);

// `path` with "\\" put before each glob character ("*", "?", "[", "\\") so that a pattern
// built on it matches it literally.
[[nodiscard]] String escapeGlob(const String& path);
[[nodiscard]] WString escapeGlob(const WString& path);

} // namespace detail

} // namespace vyn::qor::osdep
