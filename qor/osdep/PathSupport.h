// The pieces that the path-name, file-system, directory-tree and temporary-file sources share:
// throwing at a fixed line of "qor/osdep/path", turning paths into the names the system calls
// take, file identities, creating files and directories relative to a directory descriptor,
// and the single-item operations that the tree operations reuse. Not part of the public
// interface; the bodies are in PathSupport.cpp.
#pragma once

#include "qor/Exception.h"
#include "qor/Memory.h"
#include "qor/StringBase.h"
#include "qor/osdep/BinaryFile.h"
#include "qor/osdep/DurableClose.h"
#include "qor/osdep/OSException.h"
#include "qor/osdep/RecordedLines.h"
#include "qor/osdep/UniqueDescriptor.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>

namespace vyn::qor::osdep::detail {

inline constexpr mode_t kDefaultDirectoryMode = 0700;

template <class E>
[[noreturn]] void failAt(E error, std::int32_t line, const char* file = pathLines::kFile) {
    exception::throwAt(error, line, file);
}

// A PosixError for `code` (by default the errno of the call that just failed).
[[noreturn]] void failWithErrnoAt(std::int32_t line, const char* file = pathLines::kFile);
[[noreturn]] void failWithCodeAt(int code, std::int32_t line, const char* file = pathLines::kFile);

// A file of a copy that cannot be opened (or created) fails as BinaryFile's open does:
// PosixError with `code`, line 250 of "qor/osdep/BinaryFile".
[[noreturn]] void failOpening(int code);

enum class Follow : bool { no, yes };

// stat or lstat, repeated after EINTR; false with errno on failure.
[[nodiscard]] bool statName(const char* path, Follow follow, struct stat& status) noexcept;
[[nodiscard]] bool hasFileType(const char* path, Follow follow, mode_t type) noexcept;

// The narrow name of an absolute path that the locale represents exactly; otherwise
// InvalidArgument at `line`.
[[nodiscard]] String absoluteNameOrFail(const WString& path, std::int32_t line);
// As absoluteNameOrFail for any path, relative ones included.
[[nodiscard]] String nameOrFail(const WString& path, std::int32_t line);

// `path` without the separators at its end, so that lstat sees a final link instead of
// following it; a path of separators only keeps one.
[[nodiscard]] WString withoutTrailingSeparators(const WString& path);
[[nodiscard]] String withoutTrailingSeparators(const String& path);

// Index one past the last separator at or after `from`, or 0 when there is none.
[[nodiscard]] std::uint32_t pastLastSeparator(const WString& path, std::uint32_t from) noexcept;

// TMPDIR's value as set (also when empty), otherwise "/tmp".
[[nodiscard]] const char* tempDirectoryText() noexcept;

// Gives back a buffer of allocateOrThrow.
struct FreeDeleter {
    void operator()(char* block) const noexcept { freeMemory(block); }
};

// The identity of a file: the same device and inode are the same file, whatever the path.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;

    [[nodiscard]] bool operator==(const FileId& other) const noexcept {
        return device == other.device && inode == other.inode;
    }
    [[nodiscard]] bool operator!=(const FileId& other) const noexcept { return !(*this == other); }
};

[[nodiscard]] inline FileId idOf(const struct stat& status) noexcept {
    return FileId{status.st_dev, status.st_ino};
}
// The identity of the open file `fd`; false, with errno, when fstat fails.
[[nodiscard]] bool idOfDescriptor(int fd, FileId& id) noexcept;

// openat, fstatat and unlinkat, repeated after EINTR.
[[nodiscard]] int openAt(int directory, const char* name, int flags) noexcept;
[[nodiscard]] bool statusAt(int directory, const char* name, int flags,
                            struct stat& status) noexcept;
[[nodiscard]] int unlinkAt(int directory, const char* name, int flags) noexcept;

enum class NewEntry : bool { file, directory };
// How createAt sets the mode: `mode` less the umask, or exactly `mode` (fchmod).
enum class Mode : bool { masked, exact };

// Creates the entry `name` of the open directory `directory` and hands back its descriptor
// (close-on-exec, the caller's), or -1 with errno. Nothing that stands at the name already is
// taken or followed: a file is created exclusively (O_CREAT | O_EXCL, write-only), a directory
// with mkdirat and then opened with O_DIRECTORY | O_NOFOLLOW and checked to be a directory of
// the caller's, so a neighbour that swaps it for a link or a directory of its own meanwhile
// gets nothing of ours changed: ELOOP or ENOTDIR for a link or file found there by then, EEXIST
// for another's directory. With Mode::exact the mode is set on the descriptor (fchmod) so that
// the umask does not apply; an entry whose mode cannot be set is removed again. The errno is
// the failing call's, or the removal's when that fails too.
[[nodiscard]] int createAt(int directory, const char* name, NewEntry entry, mode_t mode,
                           Mode setting) noexcept;

// removeFile: InvalidArgument (1188) for a refused path, PosixError (1221) when unlink fails;
// nothing at all with `ignoreErrors`.
void removeFileAt(const WString& path, bool ignoreErrors);

// The error of a directory that could not be made: ObjectAlreadyExists (608) for EEXIST,
// AccessDenied naming `prefix` for ENOENT (610) and any other error (617).
[[noreturn]] void failDirectoryCreation(int code, const WString& prefix);

// createDirectoryPath, with exactly `permissions` when not null: the path is resolved once, a
// component at a time through the descriptor of the one before it, and each missing directory
// is made with createAt. The directory the path names up to its last "/", open.
UniqueDescriptor createDirectories(const WString& path, const std::uint32_t* permissions);

// Copies what is left of the open file `from` into the open file `to`: FileReadFailed (1293)
// when a read fails, FileWriteFailed (1290) when a write stores fewer bytes than read.
// `sourceSize` is the size fstat reported, -1 when unknown.
void copyContents(int from, int to, off_t sourceSize);

// Closes a file that a copy wrote: FileWriteFailed (1290) when the durable close reports that
// the flush failed (the descriptor is closed all the same).
void closeWritten(DurableDescriptor& file);

} // namespace vyn::qor::osdep::detail
