// Single files: the regular-file test, copying, moving and removing files. Wraps stat, open
// with O_EXCL, openat, fstatat, renameat, rename and unlink (repeated after EINTR), and the
// single read and write calls of a copy (never repeated). Each check and each failing call
// records its line of the "qor/osdep/path" table, and a PosixError is built from errno right
// after the call that failed.
#include "qor/osdep/path.h"

#include "qor/DetailedException.h"
#include "qor/Exception.h"
#include "qor/osdep/BinaryFile.h"
#include "qor/osdep/LocaleNames.h"
#include "qor/osdep/OSException.h"
#include "qor/osdep/PathSupport.h"
#include "qor/osdep/RetryOnInterrupt.h"
#include "qor/osdep/TempFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vyn::qor::osdep {

namespace {

using detail::absoluteNameOrFail;
using detail::failAt;
using detail::failWithErrnoAt;
using detail::FileId;
using detail::Follow;
using detail::hasFileType;
using detail::idOf;
using detail::kCreatedFileMode;
using detail::removeFileAt;
using detail::statName;
namespace lines = detail::pathLines;

// The exclusive creation of `name` failed with `code`. A directory there fails as opening it
// for writing always did; anything else already at the name is the file that exists.
[[noreturn]] void failExclusiveCreation(int code, const String& name) {
    if (code == EEXIST && !hasFileType(name.data(), Follow::no, S_IFDIR)) {
        failAt(exception::FileAlreadyExists(), lines::kCopyExists);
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
        failAt(PosixError(error.osErrorCode()), lines::kUnlink);
    }
    const String asideName = absoluteNameOrFail(aside, lines::kMoveArgument);
    if (retryOnInterrupt([&] { return ::rename(name.data(), asideName.data()); }) != 0) {
        const int code = errno;
        removeFileAt(aside, true);
        failAt(PosixError(static_cast<std::int32_t>(code)), lines::kUnlink);
    }
    return asideName;
}

// Writes the bytes of `source` into the staging file through the descriptor that created it,
// and closes it durably; its identity, taken while it is open, is the result.
[[nodiscard]] FileId copyIntoStaging(const WString& source, detail::TempFile& staging) {
    BinaryFile from(source, openRead, false);
    struct stat status {};
    const bool known = ::fstat(from.fd(), &status) == 0;
    detail::copyContents(from.fd(), staging.file.get(), known ? status.st_size : -1);
    struct stat written {};
    if (::fstat(staging.file.get(), &written) != 0) {
        failAt(exception::FileWriteFailed(), lines::kCopyWrite);
    }
    detail::closeWritten(staging.file);
    return idOf(written);
}

// Renames the staging file over `to`; false with errno when that fails, or with ENOENT when
// its name no longer holds the file written (another process put something else there).
[[nodiscard]] bool stagingRenamed(const detail::TempFile& staging, const FileId& id,
                                  const String& to) noexcept {
    struct stat status {};
    if (!detail::statusAt(staging.directory.get(), staging.name.data(), AT_SYMLINK_NOFOLLOW,
                          status)) {
        return false;
    }
    if (idOf(status) != id) {
        errno = ENOENT;
        return false;
    }
    return retryOnInterrupt([&] {
               return ::renameat(staging.directory.get(), staging.name.data(), AT_FDCWD, to.data());
           }) == 0;
}

} // namespace

bool isRegularFile(const WString& path) {
    const String name = absoluteNameOrFail(path, lines::kRegularFileArgument);
    struct stat status {};
    if (!statName(name.data(), Follow::yes, status)) {
        if (errno == ENOENT) {
            return false;
        }
        failWithErrnoAt(lines::kRegularFileStat);
    }
    return S_ISREG(status.st_mode);
}

void copyFile(const WString& source, const WString& destination, bool overwrite) {
    static_cast<void>(absoluteNameOrFail(source, lines::kCopyArgument));
    const String to = absoluteNameOrFail(destination, lines::kCopyArgument);
    if (isRegularFile(destination) && !overwrite) {
        failAt(exception::FileAlreadyExists(), lines::kCopyExists);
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
    const String from = absoluteNameOrFail(source, lines::kMoveArgument);
    const String to = absoluteNameOrFail(destination, lines::kMoveArgument);
    if (source.compare(destination) == 0) {
        return;
    }
    if (retryOnInterrupt([&] { return ::rename(from.data(), to.data()); }) == 0) {
        return;
    }
    if (errno != EXDEV) {
        failWithErrnoAt(lines::kRename);
    }
    // Across file systems: the copy goes to a new file of our own beside the destination,
    // written through the descriptor that created it, so that neither a failed copy nor
    // another process's file at the destination is lost, and a link put in its place is never
    // written through. The source is moved aside before that file replaces the destination, so
    // that a source that cannot be removed fails the move while the destination is still as it
    // was, and a destination that cannot be replaced gets the source back under its name.
    detail::TempFile staging =
        detail::createOpenTempFile(WString(kMovePrefix), directoryPart(destination));
    String aside;
    try {
        const FileId written = copyIntoStaging(source, staging);
        aside = renamedAside(source, from);
        if (!stagingRenamed(staging, written, to)) {
            const int code = errno;
            static_cast<void>(renameBack(aside, from));
            failAt(PosixError(static_cast<std::int32_t>(code)), lines::kRename);
        }
    } catch (...) {
        static_cast<void>(detail::unlinkAt(staging.directory.get(), staging.name.data(), 0));
        throw;
    }
    if (retryOnInterrupt([&] { return ::unlink(aside.data()); }) != 0) {
        const int code = errno;
        static_cast<void>(renameBack(aside, from));
        failAt(PosixError(static_cast<std::int32_t>(code)), lines::kUnlink);
    }
}

void removeFile(const wchar_t* path, bool ignoreErrors) {
    removeFileAt(WString(path), ignoreErrors);
}

void removeFile(const WString& path, bool ignoreErrors) {
    removeFileAt(path, ignoreErrors);
}

} // namespace vyn::qor::osdep
