// The POSIX calls behind Files.h. Calls that a signal can interrupt are repeated (close is
// not: its descriptor is gone either way).
#include "vynsslinit/Files.h"

#include "vynsslinit/Failure.h"

#include "qor/osdep/RetryOnInterrupt.h"
#include "qor/osdep/path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace vyn::sslinit {
namespace {

using qor::osdep::retryOnInterrupt;

constexpr char kLockName[] = "lock";

struct DirectoryCloser {
    void operator()(DIR* directory) const noexcept { ::closedir(directory); }
};

} // namespace

std::string pathIn(const std::string& directory, const std::string& name) {
    const qor::String joined =
        qor::osdep::joinPath(qor::String(directory.c_str()), qor::String(name.c_str()));
    return std::string(joined.data(), joined.size());
}

// The directory that holds `path`: what comes before its last component.
std::string parentOf(const std::string& path) {
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/') {
        parent.pop_back();
    }
    const std::size_t slash = parent.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    parent.erase(slash == 0 ? 1 : slash);
    return parent;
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

void ensureDirectory(const std::string& directory) {
    // Not the umask's mode: the directory holds a private key.
    if (qor::osdep::makeDirectoryWithExactMode(directory.c_str(), 0700) == 0) {
        // The new entry in the parent must reach stable storage, or a power cut may take
        // the directory, and the pair stored in it, away after a run that succeeded.
        syncDirectory(parentOf(directory));
        return;
    }
    if (errno != EEXIST) {
        failWithError("cannot make the directory", directory, errno);
    }
    struct stat status {};
    if (::stat(directory.c_str(), &status) != 0) {
        failWithError("cannot examine", directory, errno);
    }
    if (!S_ISDIR(status.st_mode)) {
        fail(printable(directory) + " is not a directory");
    }
    refuseForeignDirectory(directory, status);
}

void refuseSymbolicLink(const std::string& path) {
    if (qor::osdep::isSymbolicLink(path.c_str())) {
        fail("refusing the symbolic link " + printable(path));
    }
}

UniqueFd openExisting(const std::string& path) {
    // O_NONBLOCK keeps a FIFO put at the path from blocking the open.
    UniqueFd fd(retryOnInterrupt(
        [&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    if (!fd.valid()) {
        const int error = errno;
        if (error == ENOENT) {
            return fd;
        }
        if (error == ELOOP) {
            fail("refusing the symbolic link " + printable(path));
        }
        failWithError("cannot open", path, error);
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        failWithError("cannot examine", path, errno);
    }
    if (!S_ISREG(status.st_mode)) {
        fail(printable(path) + " is not a regular file");
    }
    return fd;
}

std::size_t readSome(int fd, const std::string& path, void* buffer, std::size_t size) {
    const ssize_t got = retryOnInterrupt([&] { return ::read(fd, buffer, size); });
    if (got < 0) {
        failWithError("cannot read", path, errno);
    }
    return static_cast<std::size_t>(got);
}

DirectoryLock::DirectoryLock(const std::string& directory) {
    const std::string path = pathIn(directory, kLockName);
    fd_ = UniqueFd(retryOnInterrupt(
        [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); }));
    if (!fd_.valid()) {
        failWithError("cannot open the lock file", path, errno);
    }
    if (retryOnInterrupt([&] { return ::flock(fd_.get(), LOCK_EX); }) != 0) {
        failWithError("cannot lock", path, errno);
    }
}

std::string stagedPrefix(const std::string& name) {
    return "." + name + ".";
}

StagedFile::StagedFile(const std::string& directory, const std::string& name, mode_t mode)
    : staged_(pathIn(directory, stagedPrefix(name) + "XXXXXX")), final_(pathIn(directory, name)) {
    std::vector<char> pattern;
    // mkostemp creates the file with O_EXCL under a name of its own choosing; each attempt
    // starts from the pattern again, since a failed one may have changed it.
    fd_ = UniqueFd(retryOnInterrupt([&] {
        pattern.assign(staged_.begin(), staged_.end());
        pattern.push_back('\0');
        return ::mkostemp(pattern.data(), O_CLOEXEC);
    }));
    if (!fd_.valid()) {
        failWithError("cannot create a file in", directory, errno);
    }
    staged_ = pattern.data();
    if (retryOnInterrupt([&] { return ::fchmod(fd_.get(), mode); }) != 0) {
        // The destructor does not run for an object whose constructor threw.
        const int error = errno;
        discard();
        failWithError("cannot set the mode of", staged_, error);
    }
}

StagedFile::~StagedFile() {
    if (!committed_) {
        discard();
    }
}

void StagedFile::discard() noexcept {
    fd_.reset();
    ::unlink(staged_.c_str());
}

void StagedFile::writeDurably(const void* data, std::size_t size) {
    const auto* next = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t written = retryOnInterrupt([&] { return ::write(fd_.get(), next, size); });
        if (written < 0) {
            failWithError("cannot write", staged_, errno);
        }
        next += written;
        size -= static_cast<std::size_t>(written);
    }
    if (retryOnInterrupt([&] { return ::fsync(fd_.get()); }) != 0) {
        failWithError("cannot flush", staged_, errno);
    }
}

void StagedFile::commit() {
    if (::rename(staged_.c_str(), final_.c_str()) != 0) {
        failWithError("cannot replace", final_, errno);
    }
    committed_ = true;
}

void removeLeftoverStagedFiles(const std::string& directory, const std::string& name) {
    const std::unique_ptr<DIR, DirectoryCloser> listing(
        retryOnInterrupt([&] { return ::opendir(directory.c_str()); }));
    if (!listing) {
        failWithError("cannot read the directory", directory, errno);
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
                failWithError("cannot read the directory", directory, errno);
            }
            break;
        }
        const std::string entryName = entry->d_name;
        if (entryName.compare(0, prefix.size(), prefix) == 0) {
            leftovers.push_back(pathIn(directory, entryName));
        }
    }
    // One that stays could hold an old private key for good: the next runs keep the new pair
    // and never come here again.
    for (const std::string& path : leftovers) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            failWithError("cannot examine", path, errno);
        }
        if (S_ISREG(status.st_mode) && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
            failWithError("cannot remove", path, errno);
        }
    }
}

void syncDirectory(const std::string& directory) {
    UniqueFd fd(retryOnInterrupt(
        [&] { return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!fd.valid() || retryOnInterrupt([&] { return ::fsync(fd.get()); }) != 0) {
        failWithError("cannot flush the directory", directory, errno);
    }
}

} // namespace vyn::sslinit
