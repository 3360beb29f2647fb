// File-system operations on single items: the regular-file test, copying and moving files,
// removing files and directories, creating directory paths, symbolic links, the working
// directory and the lexical operations on path text. Wraps stat, open with O_EXCL,
// copy_file_range, read, write, mkdir, chmod, rmdir, unlink, rename, symlink, readlink and
// chdir. Each check and each failing call has its fixed line, and a PosixError is built from
// errno right after the call that failed. EINTR is repeated everywhere but chdir and the single
// read and write calls of a copy.
#include "qor/osdep/path.h"

#include "qor/DetailedException.h"
#include "qor/Exception.h"
#include "qor/Memory.h"
#include "qor/SafeInteger.h"
#include "qor/osdep/BinaryFile.h"
#include "qor/osdep/LocaleNames.h"
#include "qor/osdep/OSException.h"
#include "qor/osdep/PathSupport.h"
#include "qor/osdep/RetryOnInterrupt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace vyn::qor::osdep {

namespace {

using detail::absoluteNameOrFail;
using detail::failAt;
using detail::failWithErrnoAt;
using detail::Follow;
using detail::FreeDeleter;
using detail::hasFileType;
using detail::idOf;
using detail::kCreatedFileMode;
using detail::kDefaultDirectoryMode;
using detail::nameOrFail;
using detail::removeFileAt;
using detail::statName;

constexpr std::int32_t kLineChdir = 230;
constexpr std::int32_t kLineTrailingSeparator = 593;
constexpr std::int32_t kLineCreateExists = 608;
constexpr std::int32_t kLineCreateMissing = 610;
constexpr std::int32_t kLineCreateDenied = 617;
constexpr std::int32_t kLineRmdir = 635;
constexpr std::int32_t kLineCreateArgument = 728;
constexpr std::int32_t kLineCreateEmpty = 755;
constexpr std::int32_t kLineSymlink = 933;
constexpr std::int32_t kLineReadLinkArgument = 1020;
constexpr std::int32_t kLineReadLinkStat = 1026;
constexpr std::int32_t kLineReadLink = 1032;
constexpr std::int32_t kLineRemoveDirectoryMissing = 1061;
constexpr std::int32_t kLineRegularFileArgument = 1124;
constexpr std::int32_t kLineRegularFileStat = 1170;
constexpr std::int32_t kLineRemoveFileArgument = 1188;
constexpr std::int32_t kLineUnlink = 1221;
constexpr std::int32_t kLineCopyArgument = 1251;
constexpr std::int32_t kLineCopyExists = 1254;
constexpr std::int32_t kLineCopyWrite = 1290;
constexpr std::int32_t kLineCopyRead = 1293;
constexpr std::int32_t kLineMoveArgument = 1384;
constexpr std::int32_t kLineRename = 1424;

void createDirectory(const WString& prefix, const std::uint32_t* permissions) {
    const String name = nameOrFail(prefix, kLineCreateArgument);
    if (hasFileType(name.data(), Follow::yes, S_IFDIR)) {
        return;
    }
    const int made =
        permissions == nullptr
            ? retryOnInterrupt([&] { return ::mkdir(name.data(), kDefaultDirectoryMode); })
            : makeDirectoryWithExactMode(name.data(), *permissions);
    if (made != 0) {
        detail::failDirectoryCreation(errno, prefix);
    }
}

// Bytes moved per read and write: enough to keep the calls few on large files, no more than
// a small file needs.
constexpr std::uint32_t kSmallestTransfer = 4096;
constexpr std::uint32_t kLargestTransfer = 1u << 20;

// `sourceSize` is -1 when unknown.
[[nodiscard]] std::uint32_t transferSize(off_t sourceSize) noexcept {
    if (sourceSize < 0 || static_cast<std::uint64_t>(sourceSize) >= kLargestTransfer) {
        return kLargestTransfer;
    }
    // One more than the size, so that the read that finds the end is the second one.
    const auto size = static_cast<std::uint32_t>(sourceSize) + 1;
    return size < kSmallestTransfer ? kSmallestTransfer : size;
}

// copy_file_range moves at most this much per call, which keeps the count in a size_t of the
// 32-bit target.
constexpr std::size_t kLargestKernelCopy = std::size_t{1} << 30;

// The exclusive creation of `name` failed with `code`. A directory there fails as opening it
// for writing always did; anything else already at the name is the file that exists.
[[noreturn]] void failExclusiveCreation(int code, const String& name) {
    if (code == EEXIST && !hasFileType(name.data(), Follow::no, S_IFDIR)) {
        failAt(exception::FileAlreadyExists(), kLineCopyExists);
    }
    detail::failOpening(code == EEXIST ? EISDIR : code);
}

constexpr wchar_t kMovePrefix[] = L".moving-";

[[nodiscard]] bool renameBack(const String& aside, const String& name) noexcept {
    return retryOnInterrupt([&] { return ::rename(aside.data(), name.data()); }) == 0;
}

// Renames the file `name` (`path` as given) to a fresh name of its own directory, which it
// returns. Renaming it there takes the permissions its removal takes, so a failure is reported
// as the removal's (PosixError 1221).
[[nodiscard]] String renamedAside(const WString& path, const String& name) {
    WString aside;
    try {
        aside = createTempFile(WString(kMovePrefix), directoryPart(path));
    } catch (const PosixError& error) {
        failAt(PosixError(error.osErrorCode()), kLineUnlink);
    }
    const String asideName = absoluteNameOrFail(aside, kLineMoveArgument);
    if (retryOnInterrupt([&] { return ::rename(name.data(), asideName.data()); }) != 0) {
        const int code = errno;
        removeFileAt(aside, true);
        failAt(PosixError(static_cast<std::int32_t>(code)), kLineUnlink);
    }
    return asideName;
}

} // namespace

namespace detail {

void removeFileAt(const WString& path, bool ignoreErrors) {
    String name;
    if (!isAbsolute(path) || !toSystemName(path, name)) {
        if (ignoreErrors) {
            return;
        }
        failAt(exception::InvalidArgument(), kLineRemoveFileArgument);
    }
    if (retryOnInterrupt([&] { return ::unlink(name.data()); }) != 0 && !ignoreErrors) {
        failWithErrnoAt(kLineUnlink);
    }
}

void rmdirOrFail(const char* name, const WString& shown) {
    if (retryOnInterrupt([&] { return ::rmdir(name); }) != 0) {
        failAt(exception::AccessDenied(shown), kLineRmdir);
    }
}

void failDirectoryCreation(int code, const WString& prefix) {
    if (code == EEXIST) {
        failAt(exception::ObjectAlreadyExists(), kLineCreateExists);
    }
    failAt(exception::AccessDenied(prefix),
           code == ENOENT ? kLineCreateMissing : kLineCreateDenied);
}

void createDirectories(const WString& path, const std::uint32_t* permissions) {
    String whole;
    if (!isAbsolute(path) || !toSystemName(path, whole)) {
        failAt(exception::InvalidArgument(), kLineCreateArgument);
    }
    const std::uint32_t cut = pastLastSeparator(path, 0);
    if (cut == 0) {
        failAt(exception::InvalidArgument(), kLineCreateEmpty);
    }
    const WString directory(path.data(), cut);
    for (std::uint32_t i = 1; i < cut; ++i) {
        if (isSeparator(directory[i])) {
            createDirectory(WString(directory.data(), i), permissions);
        }
    }
    createDirectory(directory, permissions);
}

// Trailing separators are left out of the link test, since they make lstat follow the link.
bool removedAsLink(const WString& directory, std::int32_t missingLine) {
    if (!isDirectory(directory.data())) {
        failAt(exception::NonexistentException(), missingLine);
    }
    const WString unmarked = withoutTrailingSeparators(directory);
    if (!isSymbolicLink(unmarked.data())) {
        return false;
    }
    removeFileAt(unmarked, false);
    return true;
}

void copyContents(int from, int to, off_t sourceSize) {
    // Within the kernel where it will: the bytes need not pass through this process. Any
    // refusal (another file system, a file type it does not take, an old kernel) or failure
    // leaves the rest to read and write, which then report what fails as their own.
    off_t left = sourceSize;
    while (left > 0) {
        const std::size_t chunk = static_cast<std::uint64_t>(left) < kLargestKernelCopy
                                      ? static_cast<std::size_t>(left)
                                      : kLargestKernelCopy;
        const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, chunk, 0);
        if (copied <= 0) {
            break;
        }
        left -= copied;
    }
    const std::uint32_t size = transferSize(sourceSize < 0 ? -1 : left);
    const std::unique_ptr<char, FreeDeleter> buffer(static_cast<char*>(allocateOrThrow(size)));
    for (;;) {
        const ssize_t read = ::read(from, buffer.get(), size);
        if (read == 0) {
            return;
        }
        if (read < 0) {
            failAt(exception::FileReadFailed(), kLineCopyRead);
        }
        if (::write(to, buffer.get(), static_cast<std::size_t>(read)) != read) {
            failAt(exception::FileWriteFailed(), kLineCopyWrite);
        }
    }
}

} // namespace detail

int makeDirectoryWithExactMode(const char* name, std::uint32_t mode) noexcept {
    const int made = makeDirectoryWithExactModeAt(AT_FDCWD, name, mode);
    if (made < 0) {
        return -1;
    }
    ::close(made);
    return 0;
}

int makeDirectoryWithExactModeAt(int directory, const char* name, std::uint32_t mode) noexcept {
    const auto bits = static_cast<mode_t>(mode);
    if (retryOnInterrupt([&] { return ::mkdirat(directory, name, bits); }) != 0) {
        return -1;
    }
    const int made = retryOnInterrupt(
        [&] { return ::openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (made < 0) {
        return -1;
    }
    struct stat status {};
    int code = 0;
    if (::fstat(made, &status) != 0) {
        code = errno;
    } else if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
        // Not the directory just made: it is someone else's, so neither set its mode nor
        // remove it.
        ::close(made);
        errno = EEXIST;
        return -1;
    } else if (retryOnInterrupt([&] { return ::fchmod(made, bits); }) == 0) {
        return made;
    } else {
        code = errno;
    }
    ::close(made);
    // The error reported is fchmod's unless the directory cannot be taken back either.
    if (retryOnInterrupt([&] { return ::unlinkat(directory, name, AT_REMOVEDIR); }) != 0) {
        code = errno;
    }
    errno = code;
    return -1;
}

bool isRegularFile(const WString& path) {
    const String name = absoluteNameOrFail(path, kLineRegularFileArgument);
    struct stat status {};
    if (!statName(name.data(), Follow::yes, status)) {
        if (errno == ENOENT) {
            return false;
        }
        failWithErrnoAt(kLineRegularFileStat);
    }
    return S_ISREG(status.st_mode);
}

void copyFile(const WString& source, const WString& destination, bool overwrite) {
    static_cast<void>(absoluteNameOrFail(source, kLineCopyArgument));
    const String to = absoluteNameOrFail(destination, kLineCopyArgument);
    if (isRegularFile(destination) && !overwrite) {
        failAt(exception::FileAlreadyExists(), kLineCopyExists);
    }
    if (source.compare(destination) == 0) {
        return;
    }
    BinaryFile from(source, openRead, false);
    struct stat fromStatus {};
    const bool sourceKnown = ::fstat(from.fd(), &fromStatus) == 0;
    if (!overwrite) {
        // Created exclusively: a file that appeared since the test above stays as it is.
        const detail::DurableDescriptor created(retryOnInterrupt([&] {
            return ::open(to.data(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kCreatedFileMode);
        }));
        if (!created.valid()) {
            failExclusiveCreation(errno, to);
        }
        detail::copyContents(from.fd(), created.get(), sourceKnown ? fromStatus.st_size : -1);
        return;
    }
    // Not truncated on opening: it may be the source under another name, which only the open
    // files can tell for sure.
    BinaryFile target(destination, openCreate | openReadWrite, false);
    struct stat toStatus {};
    const bool known = sourceKnown && ::fstat(target.fd(), &toStatus) == 0;
    if (known && idOf(fromStatus) == idOf(toStatus)) {
        return;
    }
    // Only a file with contents is truncated: some file systems flush a file truncated to
    // nothing when it is closed, which a new file does not need.
    if (!known || toStatus.st_size != 0) {
        static_cast<void>(target.truncate(0));
    }
    detail::copyContents(from.fd(), target.fd(), known ? fromStatus.st_size : -1);
    // The destination is closed first, as it was opened last.
}

void moveFile(const WString& source, const WString& destination) {
    const String from = absoluteNameOrFail(source, kLineMoveArgument);
    const String to = absoluteNameOrFail(destination, kLineMoveArgument);
    if (source.compare(destination) == 0) {
        return;
    }
    if (retryOnInterrupt([&] { return ::rename(from.data(), to.data()); }) == 0) {
        return;
    }
    if (errno != EXDEV) {
        failWithErrnoAt(kLineRename);
    }
    // Across file systems: the copy goes to a new file of our own beside the destination, so
    // that neither a failed copy nor another process's file at the destination is lost. The
    // source is moved aside before that file replaces the destination, so that a source that
    // cannot be removed fails the move while the destination is still as it was, and a
    // destination that cannot be replaced gets the source back under its name.
    const WString staging = createTempFile(WString(kMovePrefix), directoryPart(destination));
    const String stagingName = absoluteNameOrFail(staging, kLineMoveArgument);
    String aside;
    try {
        copyFile(source, staging, true);
        aside = renamedAside(source, from);
        if (retryOnInterrupt([&] { return ::rename(stagingName.data(), to.data()); }) != 0) {
            const int code = errno;
            static_cast<void>(renameBack(aside, from));
            failAt(PosixError(static_cast<std::int32_t>(code)), kLineRename);
        }
    } catch (...) {
        removeFileAt(staging, true);
        throw;
    }
    if (retryOnInterrupt([&] { return ::unlink(aside.data()); }) != 0) {
        const int code = errno;
        static_cast<void>(renameBack(aside, from));
        failAt(PosixError(static_cast<std::int32_t>(code)), kLineUnlink);
    }
}

void removeFile(const wchar_t* path, bool ignoreErrors) {
    removeFileAt(WString(path), ignoreErrors);
}

void removeFile(const WString& path, bool ignoreErrors) {
    removeFileAt(path, ignoreErrors);
}

void createDirectoryPath(const wchar_t* path) {
    detail::createDirectories(WString(path), nullptr);
}

void createDirectoryPath(const wchar_t* path, std::uint32_t permissions) {
    detail::createDirectories(WString(path), &permissions);
}

void removeDirectory(const wchar_t* path) {
    const WString directory(path);
    if (detail::removedAsLink(directory, kLineRemoveDirectoryMissing)) {
        return;
    }
    detail::rmdirOrFail(absoluteNameOrFail(directory, kLineRemoveDirectoryMissing).data(),
                        directory);
}

void createSymbolicLink(const WString& linkPath, const WString& target) {
    const String link = nameOrFail(linkPath, kLineSymlink);
    const String text = nameOrFail(target, kLineSymlink);
    if (retryOnInterrupt([&] { return ::symlink(text.data(), link.data()); }) != 0) {
        failWithErrnoAt(kLineSymlink);
    }
}

WString readSymbolicLink(const WString& path) {
    const String name = absoluteNameOrFail(path, kLineReadLinkArgument);
    if (!isSymbolicLink(name.data())) {
        failAt(exception::InvalidArgument(), kLineReadLinkArgument);
    }
    struct stat status {};
    if (!statName(name.data(), Follow::no, status)) {
        failWithErrnoAt(kLineReadLinkStat);
    }
    // lstat reports 0 for the links under /proc: the size is a first guess only.
    constexpr std::uint32_t kSmallestBuffer = 128;
    const std::uint32_t reported =
        status.st_size > 0 && static_cast<std::uint64_t>(status.st_size) < UINT32_MAX
            ? static_cast<std::uint32_t>(status.st_size)
            : 0;
    std::uint32_t room = (SafeInteger(reported) + 1u).value();
    room = room < kSmallestBuffer ? kSmallestBuffer : room;
    for (;;) {
        String buffer(room, '\0');
        const ssize_t length =
            retryOnInterrupt([&] { return ::readlink(name.data(), buffer.data(), room); });
        if (length < 0) {
            failWithErrnoAt(kLineReadLink);
        }
        // A text that fills the whole buffer may have been cut.
        if (static_cast<std::uint32_t>(length) < room) {
            WString text;
            if (!detail::fromSystemName(String(buffer.data(), static_cast<std::uint32_t>(length)),
                                        text)) {
                failAt(PosixError(EILSEQ), kLineReadLink);
            }
            return text;
        }
        room = SafeInteger(room).doubled().value();
    }
}

WString changeDirectory(const WString& path) {
    const String name = nameOrFail(path, kLineChdir);
    WString previous = currentDirectory();
    if (::chdir(name.data()) != 0) {
        failWithErrnoAt(kLineChdir);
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
        failAt(exception::InvalidArgument(), kLineTrailingSeparator);
    }
    if (!isSeparator(path[path.size() - 1])) {
        path.append(separator());
    }
}

} // namespace vyn::qor::osdep
