// The file-system side of the initialiser, in POSIX calls: the pair's directory, opened once
// and used through its descriptor from then on, reading without following symbolic links, the
// lock that serialises runs, and replacing a file atomically and durably (a staged file in the
// same directory, written in full, flushed to stable storage, renamed over the final name, and
// the directory flushed after it).
//
// Every function throws Failure, with the path and the system's reason, when it cannot do
// its job; descriptors are released on every path.
#pragma once

#include "qor/osdep/UniqueDescriptor.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>

namespace vyn::sslinit {

// Descriptors are owned by qor's UniqueDescriptor.
using UniqueFd = qor::osdep::UniqueDescriptor;

// `name` inside `directory`, for the reports.
[[nodiscard]] std::string pathIn(const std::string& directory, const std::string& name);

// The pair's directory, open. Another account that could swap it, or the files in it,
// between a check and a use finds nothing to swap: every step after the open goes through
// this descriptor, and the directory above it is not consulted again.
class PairDirectory {
public:
    // Opens `path` (absolute), making it with mode 0700 when it is missing (its parent must
    // exist) and flushing the parent so the new directory survives a power loss. The parent
    // is reached by path, the directory itself without following a symbolic link. It is used
    // when it is owned by the account the process runs as (or by root) and neither group nor
    // others may write it. Throws Failure when it cannot be made or opened, the name is taken
    // by something else, or the directory is refused.
    explicit PairDirectory(const std::string& path);

    [[nodiscard]] int fd() const noexcept { return fd_.get(); }
    [[nodiscard]] const std::string& path() const noexcept { return path_; }
    // `name` inside the directory, for the reports.
    [[nodiscard]] std::string pathOf(const std::string& name) const { return pathIn(path_, name); }

    // Flushes the directory itself, so the renames in it survive a power loss.
    void sync() const;

private:
    std::string path_;
    UniqueFd fd_;
};

// A stored file open for reading, with its status.
struct OpenedFile {
    UniqueFd fd;
    struct stat status {};
};

// Opens the regular file `name` of `directory` for reading without following a symbolic link.
// Returns an invalid descriptor when nothing is there; throws Failure for a symbolic link,
// anything that is not a regular file, and every other failure.
[[nodiscard]] OpenedFile openExisting(const PairDirectory& directory, const std::string& name);

// Reads at most `size` bytes from `fd` into `buffer`; 0 at the end of the file. Throws
// Failure naming `path` when the read fails.
[[nodiscard]] std::size_t readSome(int fd, const std::string& path, void* buffer, std::size_t size);

// How long a run waits for another to release the lock before it gives up.
inline constexpr int kLockWaitSeconds = 30;

// Holds an exclusive flock on the file "lock" in the directory (made, mode 0600, when
// missing) from construction, which waits for it at most kLockWaitSeconds, to destruction.
// Throws Failure when the file cannot be opened or locked, or the wait runs out.
class DirectoryLock {
public:
    explicit DirectoryLock(const PairDirectory& directory);

private:
    UniqueFd fd_;
};

// A new file that replaces `name` in the directory only when commit() says so. It is made
// exclusively, relative to the directory's descriptor, under a hidden name of its own in the
// same directory whose end the kernel's random source (getrandom) draws, given `mode` exactly
// (the umask does not apply) and removed again when the object goes away uncommitted, so the
// final name shows either its old contents or the new ones in full.
class StagedFile {
public:
    // Throws Failure when the file cannot be made, or no random name can be drawn for it;
    // nothing of it is left then.
    StagedFile(const PairDirectory& directory, const std::string& name, mode_t mode);
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    // Writes all `size` bytes and flushes them to stable storage. Throws Failure when either
    // fails.
    void writeDurably(const void* data, std::size_t size);
    // Renames the staged file over the final name. Throws Failure when the rename fails.
    void commit();

private:
    // Closes and removes the staged file.
    void discard() noexcept;

    const PairDirectory& directory_;
    std::string staged_;
    std::string final_;
    UniqueFd fd_;
    bool committed_ = false;
};

// The prefix of the hidden names StagedFile uses for `name`.
[[nodiscard]] std::string stagedPrefix(const std::string& name);

// Removes what runs that were cut off left behind: the regular files in the directory whose
// names begin with stagedPrefix(`name`). Call it only under the DirectoryLock, where no other
// run is writing. Throws Failure when the directory cannot be read or such a name cannot be
// examined or its file not removed.
void removeLeftoverStagedFiles(const PairDirectory& directory, const std::string& name);

} // namespace vyn::sslinit
