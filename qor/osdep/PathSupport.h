// The pieces that the path-name, file-system, directory-tree and temporary-file sources share:
// throwing at a fixed line of "qor/osdep/path", turning paths into the names the system calls
// take, file identities, and the single-item operations that the tree operations reuse. Not
// part of the public interface.
#pragma once

#include "qor/Exception.h"
#include "qor/Memory.h"
#include "qor/StringBase.h"
#include "qor/osdep/DurableClose.h"
#include "qor/osdep/OSException.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>

namespace vyn::qor::osdep::detail {

// The file every throw of the path operations records.
inline constexpr char kPathFile[] = "qor/osdep/path";

inline constexpr mode_t kDefaultDirectoryMode = 0700;
inline constexpr mode_t kCreatedFileMode = 0600;

template <class E>
[[noreturn]] void failAt(E error, std::int32_t line, const char* file = kPathFile) {
    exception::throwAt(error, line, file);
}

// A PosixError for `code` (by default the errno of the call that just failed).
[[noreturn]] void failWithErrnoAt(std::int32_t line, const char* file = kPathFile);
[[noreturn]] void failWithCodeAt(int code, std::int32_t line, const char* file = kPathFile);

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

// A descriptor of a file written by a copy, closed durably (closeDurably) when it goes, as
// BinaryFile closes its files; a failing close is not reported, as BinaryFile's is not.
class DurableDescriptor {
public:
    explicit DurableDescriptor(int fd) noexcept : fd_(fd) {}
    DurableDescriptor(const DurableDescriptor&) = delete;
    DurableDescriptor& operator=(const DurableDescriptor&) = delete;
    ~DurableDescriptor() {
        if (fd_ >= 0) {
            static_cast<void>(osdep::closeDurably(fd_));
        }
    }

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }

private:
    int fd_;
};

// removeFile: InvalidArgument (1188) for a refused path, PosixError (1221) when unlink fails;
// nothing at all with `ignoreErrors`.
void removeFileAt(const WString& path, bool ignoreErrors);

// rmdir of `name`; AccessDenied (635) naming `shown` when it fails.
void rmdirOrFail(const char* name, const WString& shown);

// The error of a directory that could not be made: ObjectAlreadyExists (608) for EEXIST,
// AccessDenied naming `prefix` for ENOENT (610) and any other error (617).
[[noreturn]] void failDirectoryCreation(int code, const WString& prefix);

// createDirectoryPath, with exactly `permissions` when not null.
void createDirectories(const WString& path, const std::uint32_t* permissions);

// The common start of the directory removals: NonexistentException at `missingLine` unless
// isDirectory(directory); true when it was a symbolic link, which is then removed itself.
[[nodiscard]] bool removedAsLink(const WString& directory, std::int32_t missingLine);

// Copies what is left of the open file `from` into the open file `to`: FileReadFailed (1293)
// when a read fails, FileWriteFailed (1290) when a write stores fewer bytes than read.
// `sourceSize` is the size fstat reported, -1 when unknown.
void copyContents(int from, int to, off_t sourceSize);

} // namespace vyn::qor::osdep::detail
