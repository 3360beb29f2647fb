// Path names: joining and splitting them, the working and temporary directories, the two
// file-type tests, changing the working directory, and the lexical operations on path text
// (normalising "." and "..", a trailing separator). Wraps getcwd, getenv, stat, lstat and
// chdir. Only changeDirectory and ensureTrailingSeparator throw for their own reasons (a line
// of the "qor/osdep/path" table); stat and lstat failures answer false, a failed getcwd gives
// the empty string, and a name reaches a system call only through the exact conversion.
#include "qor/osdep/path.h"

#include "qor/Exception.h"
#include "qor/Memory.h"
#include "qor/osdep/LocaleNames.h"
#include "qor/osdep/PathSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace vyn::qor::osdep {

namespace {

namespace lines = detail::pathLines;

template <class S>
[[nodiscard]] bool startsWithSeparator(const S& path) noexcept {
    return path.size() != 0 && isSeparator(static_cast<wchar_t>(path[0]));
}

template <class S>
[[nodiscard]] S join(const S& first, const S& second) {
    using E = typename S::Element;
    if (startsWithSeparator(second) || first.size() == 0) {
        return second;
    }
    S result(first);
    if (!isSeparator(static_cast<wchar_t>(first[first.size() - 1]))) {
        result.append(static_cast<E>('/'));
    }
    result.append(second);
    return result;
}

[[nodiscard]] std::uint32_t leadingSeparators(const WString& path) noexcept {
    std::uint32_t count = 0;
    while (count < path.size() && isSeparator(path[count])) {
        ++count;
    }
    return count;
}

using detail::FreeDeleter;

// The narrow name of an absolute wide text, or false when it is relative or not exactly
// representable.
[[nodiscard]] bool absoluteSystemName(const wchar_t* text, String& out) {
    if (text == nullptr || !isSeparator(text[0])) {
        return false;
    }
    return detail::toSystemName(WString(text), out);
}

} // namespace

bool isAbsolute(const WString& path) noexcept {
    return startsWithSeparator(path);
}

WString joinPath(const WString& first, const WString& second) {
    return join(first, second);
}
String joinPath(const String& first, const String& second) {
    return join(first, second);
}

WString directoryPart(const WString& path) {
    const std::uint32_t start = leadingSeparators(path);
    if (start == path.size()) {
        return path;
    }
    const std::uint32_t past = detail::pastLastSeparator(path, start);
    if (past == 0) {
        return WString(path.data(), start);
    }
    // The run cannot reach back into the leading run: path[start] is not a separator.
    std::uint32_t runStart = past - 1;
    while (isSeparator(path[runStart - 1])) {
        --runStart;
    }
    return WString(path.data(), runStart);
}

WString filePart(const WString& path) {
    const std::uint32_t past = detail::pastLastSeparator(path, 0);
    return WString(path.data() + past, path.size() - past);
}

WString currentDirectory() {
    const std::unique_ptr<char, FreeDeleter> buffer(::getcwd(nullptr, 0));
    return WString(static_cast<const char*>(buffer.get()));
}

WString absolutePath(const WString& path) {
    if (path.size() == 1 && path[0] == L'.') {
        return currentDirectory();
    }
    return joinPath(currentDirectory(), path);
}

WString tempDirectory() {
    return WString(detail::tempDirectoryText());
}

bool isDirectory(const wchar_t* text) {
    String name;
    return absoluteSystemName(text, name) &&
           detail::hasFileType(name.data(), detail::Follow::yes, S_IFDIR);
}

bool isSymbolicLink(const wchar_t* text) {
    String name;
    return absoluteSystemName(text, name) && isSymbolicLink(name.data());
}

bool isSymbolicLink(const char* text) {
    return text != nullptr && detail::hasFileType(text, detail::Follow::no, S_IFLNK);
}

WString changeDirectory(const WString& path) {
    const String name = detail::nameOrFail(path, lines::kChdir);
    WString previous = currentDirectory();
    if (::chdir(name.data()) != 0) {
        detail::failWithErrnoAt(lines::kChdir);
    }
    return previous;
}

WString normalizePath(const WString& path) {
    if (!isAbsolute(path)) {
        return WString();
    }
    if (path.find(L'.') == -1) {
        return path;
    }
    const bool endsWithSeparator = isSeparator(path[path.size() - 1]);
    WString text(path);
    if (!endsWithSeparator) {
        text.append(separator());
    }
    // Components are walked from the last one back; `kept` collects the (start, length) of
    // those that stay, last first.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> kept;
    std::uint32_t pending = 0;
    std::uint32_t end = text.size() - 1;
    for (;;) {
        const std::int32_t before = end == 0 ? -1 : text.findLast(separator(), end - 1);
        const bool first = before < 0;
        const std::uint32_t start = first ? 0 : static_cast<std::uint32_t>(before) + 1;
        const std::uint32_t length = end - start;
        const wchar_t* component = text.data() + start;
        const bool dots = length > 0 && length <= 3 && component[0] == L'.' &&
                          component[length - 1] == L'.' && component[length / 2] == L'.';
        if (dots && length == 3) {
            return WString();
        }
        if (dots && length == 2) {
            ++pending;
        } else if (dots) {
            // ".": nothing to keep.
        } else if (length == 0 && !first && pending > 0) {
            // An empty component (a repeated separator) is no directory to climb out of.
        } else if (pending == 0) {
            kept.emplace_back(start, length);
        } else if (first) {
            return WString();
        } else {
            --pending;
        }
        if (first) {
            break;
        }
        end = static_cast<std::uint32_t>(before);
    }
    WString result;
    for (auto piece = kept.rbegin(); piece != kept.rend(); ++piece) {
        result.append(text.data() + piece->first, piece->second).append(separator());
    }
    return endsWithSeparator ? result : directoryPart(result);
}

void ensureTrailingSeparator(WString& path) {
    if (path.isEmpty()) {
        detail::failAt(exception::InvalidArgument(), lines::kTrailingSeparator);
    }
    if (!isSeparator(path[path.size() - 1])) {
        path.append(separator());
    }
}

} // namespace vyn::qor::osdep
