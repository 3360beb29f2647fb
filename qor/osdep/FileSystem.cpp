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

// The source of a move across file systems, renamed aside in its own directory: that
// directory as opened once, the source's name there and the name it was given.
struct Aside {
    UniqueDescriptor directory;
    String name;
    String original;
};

[[nodiscard]] bool renameBack(const Aside& aside) noexcept {
    return retryOnInterrupt([&] {
               return ::renameat(aside.directory.get(), aside.name.data(), aside.directory.get(),
                                 aside.original.data());
           }) == 0;
}

// The name of the entry `path` names within its directory, for the *at calls.
[[nodiscard]] String entryName(const WString& path) {
    return detail::nameOrFail(filePart(path), lines::kMoveArgument);
}

// Renames the file `path` to a fresh name of its own directory, resolved once and used
// through its descriptor from then on. Renaming it there takes the permissions its removal
// takes, so a failure is reported as the removal's (PosixError 1221).
[[nodiscard]] Aside renamedAside(const WString& path) {
    detail::TempFile made;
    try {
        made = detail::createOpenTempFile(WString(kMovePrefix), directoryPart(path));
    } catch (const PosixError& error) {
        failAt(PosixError(error.osErrorCode()), lines::kUnlink);
    }
    static_cast<void>(made.file.close()); // empty: only its name is taken over
    Aside aside{std::move(made.directory), std::move(made.name), entryName(path)};
    const int at = aside.directory.get();
    if (retryOnInterrupt(
            [&] { return ::renameat(at, aside.original.data(), at, aside.name.data()); }) != 0) {
        const int code = errno;
        static_cast<void>(detail::unlinkAt(at, aside.name.data(), 0));
        failAt(PosixError(static_cast<std::int32_t>(code)), lines::kUnlink);
    }
    return aside;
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
    // `to` is the destination's name in the staging file's directory.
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
               return ::renameat(staging.directory.get(), staging.name.data(),
                                 staging.directory.get(), to.data());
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
        detail::DurableDescriptor created(retryOnInterrupt([&] {
            return ::open(to.data(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kCreatedFileMode);
        }));
        if (!created.valid()) {
            failExclusiveCreation(errno, to);
        }
        detail::copyContents(from.fd(), created.get(), sourceKnown ? fromStatus.st_size : -1);
        detail::closeWritten(created);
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
    // The destination is closed first, as it was opened last, and its flush reported.
    detail::DurableDescriptor written(target.release());
    detail::closeWritten(written);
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
    // The given paths were resolved by name in the rename above; from here on their
    // directories are used through the descriptors that staging and setting aside opened,
    // once each (the source itself is opened by its path to be read).
    detail::TempFile staging =
        detail::createOpenTempFile(WString(kMovePrefix), directoryPart(destination));
    Aside aside;
    try {
        const String target = entryName(destination);
        const FileId written = copyIntoStaging(source, staging);
        aside = renamedAside(source);
        if (!stagingRenamed(staging, written, target)) {
            const int code = errno;
            static_cast<void>(renameBack(aside));
            failAt(PosixError(static_cast<std::int32_t>(code)), lines::kRename);
        }
    } catch (...) {
        static_cast<void>(detail::unlinkAt(staging.directory.get(), staging.name.data(), 0));
        throw;
    }
    if (detail::unlinkAt(aside.directory.get(), aside.name.data(), 0) != 0) {
        const int code = errno;
        static_cast<void>(renameBack(aside));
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
