// The POSIX calls behind Files.h. Calls that a signal can interrupt are repeated (close is
// not: its descriptor is gone either way).
#include "vynsslinit/Files.h"

#include "vynsslinit/Failure.h"

#include "qor/osdep/RetryOnInterrupt.h"
#include "qor/osdep/Sleep.h"
#include "qor/osdep/path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

namespace vyn::sslinit {
namespace {

using qor::osdep::retryOnInterrupt;

constexpr char kLockName[] = "lock";
constexpr std::uint32_t kLockPollMilliseconds = 100;
constexpr int kMostStagingAttempts = 100;
constexpr std::size_t kStagedSuffixLength = 12;

struct DirectoryCloser {
    void operator()(DIR* directory) const noexcept { ::closedir(directory); }
};

struct SplitPath {
    std::string parent;
    std::string name; // empty for the root directory
};

// The directory above `path` and the last component. Not qor's directoryPart: it works on
// wide text, and the trip through the locale's conversion would turn bytes it cannot convert
// into '?'.
SplitPath splitLast(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    const std::size_t slash = trimmed.rfind('/');
    if (trimmed == "/" || slash == std::string::npos) {
        return {trimmed, ""};
    }
    return {trimmed.substr(0, slash == 0 ? 1 : slash), trimmed.substr(slash + 1)};
}

// Another account that can write the directory could swap the files between the check and
// the rename. Root may: it can do anything anyway, and a directory it provides for the
// account is as safe as one the account owns.
void refuseForeignDirectory(const std::string& directory, const struct stat& status) {
    if (status.st_uid != ::geteuid() && status.st_uid != 0) {
        fail("refusing the directory " + printable(directory) + ": owned by user id " +
             std::to_string(status.st_uid));
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        fail("refusing the directory " + printable(directory) + ": writable by group or others");
    }
}

void syncDescriptor(int fd, const std::string& path) {
    if (retryOnInterrupt([&] { return ::fsync(fd); }) != 0) {
        failWithError("cannot flush the directory", path, errno);
    }
}

// The existing entry `name` of `parent` as a directory, not through a symbolic link.
UniqueFd openExistingDirectory(int parent, const std::string& name, const std::string& path) {
    UniqueFd fd(retryOnInterrupt([&] {
        return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (!fd.valid()) {
        const int error = errno;
        if (error == ELOOP) {
            fail("refusing the symbolic link " + printable(path));
        }
        if (error == ENOTDIR) {
            fail(printable(path) + " is not a directory");
        }
        failWithError("cannot open the directory", path, error);
    }
    return fd;
}

// Letters and digits for a staged file's name, drawn from the kernel's random source, so that
// another account cannot tell the name ahead. The file is made exclusively all the same.
// Throws Failure naming the directory when the kernel gives no random bytes.
std::string stagedSuffix(const PairDirectory& directory) {
    static constexpr char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::array<unsigned char, kStagedSuffixLength> bytes{};
    std::size_t drawn = 0;
    while (drawn < bytes.size()) {
        const ssize_t got = retryOnInterrupt(
            [&] { return ::getrandom(bytes.data() + drawn, bytes.size() - drawn, 0); });
        if (got < 0) {
            failWithError("cannot draw a name for a new file in", directory.path(), errno);
        }
        drawn += static_cast<std::size_t>(got);
    }
    std::string suffix;
    for (const unsigned char byte : bytes) {
        // 62 letters: the remainder of a byte is nearly even, ample for a name.
        suffix += kAlphabet[byte % (sizeof kAlphabet - 1)];
    }
    return suffix;
}

double monotonicSeconds() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace

std::string pathIn(const std::string& directory, const std::string& name) {
    const qor::String joined =
        qor::osdep::joinPath(qor::String(directory.c_str()), qor::String(name.c_str()));
    return std::string(joined.data(), joined.size());
}

PairDirectory::PairDirectory(const std::string& path) : path_(path) {
    const SplitPath split = splitLast(path);
    if (split.name.empty()) {
        fd_ = openExistingDirectory(AT_FDCWD, split.parent, path);
    } else {
        // Search permission is all the parent needs to give.
        const UniqueFd parent(retryOnInterrupt(
            [&] { return ::open(split.parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
        if (!parent.valid()) {
            failWithError("cannot make the directory", path, errno);
        }
        // Not the umask's mode: the directory holds a private key.
        fd_ = UniqueFd(
            qor::osdep::makeDirectoryWithExactModeAt(parent.get(), split.name.c_str(), 0700));
        if (fd_.valid()) {
            // The new entry in the parent must reach stable storage, or a power cut may take
            // the directory, and the pair stored in it, away after a run that succeeded.
            const UniqueFd readable(retryOnInterrupt(
                [&] { return ::openat(parent.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
            if (!readable.valid()) {
                failWithError("cannot flush the directory", split.parent, errno);
            }
            syncDescriptor(readable.get(), split.parent);
        } else if (errno == EEXIST) {
            fd_ = openExistingDirectory(parent.get(), split.name, path);
        } else if (errno == ELOOP) {
            fail("refusing the symbolic link " + printable(path));
        } else if (errno == ENOTDIR) {
            fail(printable(path) + " is not a directory");
        } else {
            failWithError("cannot make the directory", path, errno);
        }
    }
    struct stat status {};
    if (::fstat(fd_.get(), &status) != 0) {
        failWithError("cannot examine", path, errno);
    }
    refuseForeignDirectory(path, status);
}

void PairDirectory::sync() const {
    syncDescriptor(fd_.get(), path_);
}

OpenedFile openExisting(const PairDirectory& directory, const std::string& name) {
    OpenedFile file;
    // O_NONBLOCK keeps a FIFO put at the name from blocking the open.
    file.fd = UniqueFd(retryOnInterrupt([&] {
        return ::openat(directory.fd(), name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }));
    const std::string path = directory.pathOf(name);
    if (!file.fd.valid()) {
        const int error = errno;
        if (error == ENOENT) {
            return file;
        }
        if (error == ELOOP) {
            fail("refusing the symbolic link " + printable(path));
        }
        failWithError("cannot open", path, error);
    }
    if (::fstat(file.fd.get(), &file.status) != 0) {
        failWithError("cannot examine", path, errno);
    }
    if (!S_ISREG(file.status.st_mode)) {
        fail(printable(path) + " is not a regular file");
    }
    return file;
}

std::size_t readSome(int fd, const std::string& path, void* buffer, std::size_t size) {
    const ssize_t got = retryOnInterrupt([&] { return ::read(fd, buffer, size); });
    if (got < 0) {
        failWithError("cannot read", path, errno);
    }
    return static_cast<std::size_t>(got);
}

DirectoryLock::DirectoryLock(const PairDirectory& directory) {
    const std::string path = directory.pathOf(kLockName);
    fd_ = UniqueFd(retryOnInterrupt([&] {
        return ::openat(directory.fd(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (!fd_.valid()) {
        failWithError("cannot open the lock file", path, errno);
    }
    // A run that was stopped while it held the lock must not keep the web server from
    // starting for ever.
    const double deadline = monotonicSeconds() + kLockWaitSeconds;
    while (retryOnInterrupt([&] { return ::flock(fd_.get(), LOCK_EX | LOCK_NB); }) != 0) {
        if (errno != EWOULDBLOCK) {
            failWithError("cannot lock", path, errno);
        }
        if (monotonicSeconds() >= deadline) {
            fail("gave up waiting for the lock " + printable(path) +
                 ": another run has held it for " + std::to_string(kLockWaitSeconds) + " seconds");
        }
        qor::osdep::sleepMilliseconds(kLockPollMilliseconds);
    }
}

std::string stagedPrefix(const std::string& name) {
    return "." + name + ".";
}

StagedFile::StagedFile(const PairDirectory& directory, const std::string& name, mode_t mode)
    : directory_(directory), final_(name) {
    for (unsigned attempt = 0; attempt < kMostStagingAttempts && !fd_.valid(); ++attempt) {
        staged_ = stagedPrefix(name) + stagedSuffix(directory);
        fd_ = UniqueFd(retryOnInterrupt([&] {
            return ::openat(directory.fd(), staged_.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        }));
        if (!fd_.valid() && errno != EEXIST) {
            break;
        }
    }
    if (!fd_.valid()) {
        failWithError("cannot create a file in", directory.path(), errno);
    }
    if (retryOnInterrupt([&] { return ::fchmod(fd_.get(), mode); }) != 0) {
        // The destructor does not run for an object whose constructor threw.
        const int error = errno;
        discard();
        failWithError("cannot set the mode of", directory.pathOf(staged_), error);
    }
}

StagedFile::~StagedFile() {
    if (!committed_) {
        discard();
    }
}

void StagedFile::discard() noexcept {
    fd_.reset();
    ::unlinkat(directory_.fd(), staged_.c_str(), 0);
}

void StagedFile::writeDurably(const void* data, std::size_t size) {
    const auto* next = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t written = retryOnInterrupt([&] { return ::write(fd_.get(), next, size); });
        if (written < 0) {
            failWithError("cannot write", directory_.pathOf(staged_), errno);
        }
        next += written;
        size -= static_cast<std::size_t>(written);
    }
    if (retryOnInterrupt([&] { return ::fsync(fd_.get()); }) != 0) {
        failWithError("cannot flush", directory_.pathOf(staged_), errno);
    }
}

void StagedFile::commit() {
    if (::renameat(directory_.fd(), staged_.c_str(), directory_.fd(), final_.c_str()) != 0) {
        failWithError("cannot replace", directory_.pathOf(final_), errno);
    }
    committed_ = true;
}

void removeLeftoverStagedFiles(const PairDirectory& directory, const std::string& name) {
    // A descriptor of its own for the listing, which closedir closes.
    const int listed = retryOnInterrupt(
        [&] { return ::openat(directory.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    std::unique_ptr<DIR, DirectoryCloser> listing(listed < 0 ? nullptr : ::fdopendir(listed));
    if (!listing) {
        const int error = errno;
        if (listed >= 0) {
            ::close(listed);
        }
        failWithError("cannot read the directory", directory.path(), error);
    }
    const std::string prefix = stagedPrefix(name);
    std::vector<std::string> leftovers;
    for (;;) {
        // Only errno tells the end of the listing from a failure to read it.
        const dirent* entry = retryOnInterrupt([&] {
            errno = 0;
            return ::readdir(listing.get());
        });
        if (entry == nullptr) {
            if (errno != 0) {
                failWithError("cannot read the directory", directory.path(), errno);
            }
            break;
        }
        const std::string entryName = entry->d_name;
        if (entryName.compare(0, prefix.size(), prefix) == 0) {
            leftovers.push_back(entryName);
        }
    }
    // One that stays could hold an old private key for good: the next runs keep the new pair
    // and never come here again.
    for (const std::string& leftover : leftovers) {
        struct stat status {};
        if (::fstatat(directory.fd(), leftover.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            failWithError("cannot examine", directory.pathOf(leftover), errno);
        }
        if (S_ISREG(status.st_mode) && ::unlinkat(directory.fd(), leftover.c_str(), 0) != 0 &&
            errno != ENOENT) {
            failWithError("cannot remove", directory.pathOf(leftover), errno);
        }
    }
}

} // namespace vyn::sslinit
