// Wraps getcwd, getenv, stat and lstat. The queries never throw for an operating-system
// failure: stat and lstat failures answer false (EINTR is retried without limit), a failed
// getcwd gives the empty string. Names reach stat and lstat only through the exact
// conversion, so a name that cannot be represented answers false instead of testing some
// other file.
#include "qor/osdep/path.h"

#include "qor/Memory.h"
#include "qor/osdep/LocaleNames.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Index one past the last separator at or after `from`, or 0 when there is none.
[[nodiscard]] std::uint32_t pastLastSeparator(const WString& path, std::uint32_t from) noexcept {
    for (std::uint32_t i = path.size(); i > from; --i) {
        if (isSeparator(path[i - 1])) {
            return i;
        }
    }
    return 0;
}

[[nodiscard]] std::uint32_t leadingSeparators(const WString& path) noexcept {
    std::uint32_t count = 0;
    while (count < path.size() && isSeparator(path[count])) {
        ++count;
    }
    return count;
}

struct FreeDeleter {
    void operator()(char* block) const noexcept { freeMemory(block); }
};

enum class Follow : bool { no, yes };

[[nodiscard]] bool hasFileType(const char* path, Follow follow, mode_t type) noexcept {
    struct stat status {};
    int result = 0;
    do {
        result = follow == Follow::yes ? ::stat(path, &status) : ::lstat(path, &status);
    } while (result != 0 && errno == EINTR);
    return result == 0 && (status.st_mode & S_IFMT) == type;
}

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
    const std::uint32_t past = pastLastSeparator(path, start);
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
    const std::uint32_t past = pastLastSeparator(path, 0);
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
    const char* value = std::getenv(kTempVariable);
    return WString(value == nullptr ? kDefaultTemp : value);
}

bool isDirectory(const wchar_t* text) {
    String name;
    return absoluteSystemName(text, name) && hasFileType(name.data(), Follow::yes, S_IFDIR);
}

bool isSymbolicLink(const wchar_t* text) {
    String name;
    return absoluteSystemName(text, name) && isSymbolicLink(name.data());
}

bool isSymbolicLink(const char* text) {
    return text != nullptr && hasFileType(text, Follow::no, S_IFLNK);
}

} // namespace vyn::qor::osdep
