// Path names: joining and splitting them, the working and temporary directories, and the two
// file-type tests. Wraps getcwd, getenv, stat and lstat; nothing here throws for an
// operating-system failure (stat and lstat failures answer false, a failed getcwd gives the
// empty string), and a name reaches stat only through the exact conversion.
#include "qor/osdep/path.h"

#include "qor/Memory.h"
#include "qor/osdep/LocaleNames.h"
#include "qor/osdep/PathSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace vyn::qor::osdep {

namespace {

constexpr char kTempVariable[] = "TMPDIR";
constexpr char kDefaultTemp[] = "/tmp";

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

namespace detail {

std::uint32_t pastLastSeparator(const WString& path, std::uint32_t from) noexcept {
    for (std::uint32_t i = path.size(); i > from; --i) {
        if (isSeparator(path[i - 1])) {
            return i;
        }
    }
    return 0;
}

const char* tempDirectoryText() noexcept {
    const char* value = std::getenv(kTempVariable);
    return value == nullptr ? kDefaultTemp : value;
}

} // namespace detail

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

} // namespace vyn::qor::osdep
