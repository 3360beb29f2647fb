// Wraps stat and lstat (repeated after EINTR) for the path sources; the rest is text.
#include "qor/osdep/PathSupport.h"

#include "qor/osdep/LocaleNames.h"
#include "qor/osdep/RetryOnInterrupt.h"
#include "qor/osdep/path.h"

namespace vyn::qor::osdep::detail {

namespace {

// The exception keeps the file name's address: it must outlive every throw.
constexpr char kBinaryFileFile[] = "qor/osdep/BinaryFile";
constexpr std::int32_t kLineBinaryFileOpen = 250;

} // namespace

void failWithErrnoAt(std::int32_t line, const char* file) {
    failWithCodeAt(errno, line, file);
}

void failWithCodeAt(int code, std::int32_t line, const char* file) {
    failAt(PosixError(static_cast<std::int32_t>(code)), line, file);
}

void failOpening(int code) {
    failWithCodeAt(code, kLineBinaryFileOpen, kBinaryFileFile);
}

bool statName(const char* path, Follow follow, struct stat& status) noexcept {
    return retryOnInterrupt([&] {
               return follow == Follow::yes ? ::stat(path, &status) : ::lstat(path, &status);
           }) == 0;
}

bool hasFileType(const char* path, Follow follow, mode_t type) noexcept {
    struct stat status {};
    return statName(path, follow, status) && (status.st_mode & S_IFMT) == type;
}

String absoluteNameOrFail(const WString& path, std::int32_t line) {
    String name;
    if (!isAbsolute(path) || !toSystemName(path, name)) {
        failAt(exception::InvalidArgument(), line);
    }
    return name;
}

String nameOrFail(const WString& path, std::int32_t line) {
    String name;
    if (!toSystemName(path, name)) {
        failAt(exception::InvalidArgument(), line);
    }
    return name;
}

WString withoutTrailingSeparators(const WString& path) {
    std::uint32_t end = path.size();
    while (end > 1 && isSeparator(path[end - 1])) {
        --end;
    }
    return WString(path.data(), end);
}

} // namespace vyn::qor::osdep::detail
