// Single directories: creating a directory path, a directory with an exact mode, and removing
// an empty directory. Wraps open, openat, mkdirat, fchmod, unlinkat, rmdir and unlink, each
// repeated after EINTR. Each check and each failing call records its line of the
// "qor/osdep/path" table.
#include "qor/osdep/path.h"

#include "qor/DetailedException.h"
#include "qor/Exception.h"
#include "qor/osdep/PathSupport.h"
#include "qor/osdep/RetryOnInterrupt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

namespace vyn::qor::osdep {

namespace {

using detail::failAt;
namespace lines = detail::pathLines;

// The start of removeDirectory: NonexistentException (1061) unless isDirectory(directory);
// true when it was a symbolic link, which is then removed itself. Trailing separators are left
// out of the link test, since they make lstat follow the link.
[[nodiscard]] bool removedAsLink(const WString& directory) {
    if (!isDirectory(directory.data())) {
        failAt(exception::NonexistentException(), lines::kRemoveDirectoryMissing);
    }
    const WString unmarked = detail::withoutTrailingSeparators(directory);
    if (!isSymbolicLink(unmarked.data())) {
        return false;
    }
    detail::removeFileAt(unmarked, false);
    return true;
}

} // namespace

void createDirectoryPath(const wchar_t* path) {
    static_cast<void>(detail::createDirectories(WString(path), nullptr));
}

void createDirectoryPath(const wchar_t* path, std::uint32_t permissions) {
    static_cast<void>(detail::createDirectories(WString(path), &permissions));
}

int makeDirectoryWithExactMode(const char* name, std::uint32_t mode) noexcept {
    const int made = makeDirectoryWithExactModeAt(AT_FDCWD, name, mode);
    if (made < 0) {
        return -1;
    }
    ::close(made);
    return 0;
}

int makeDirectoryWithExactModeAt(int directory, const char* name, std::uint32_t mode) noexcept {
    return detail::createAt(directory, name, detail::NewEntry::directory, static_cast<mode_t>(mode),
                            detail::Mode::exact);
}

void removeDirectory(const wchar_t* path) {
    const WString directory(path);
    if (removedAsLink(directory)) {
        return;
    }
    const String name = detail::absoluteNameOrFail(directory, lines::kRemoveDirectoryMissing);
    if (retryOnInterrupt([&] { return ::rmdir(name.data()); }) != 0) {
        failAt(exception::AccessDenied(directory), lines::kRmdir);
    }
}

} // namespace vyn::qor::osdep
