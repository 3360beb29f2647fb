// The POSIX calls behind Files.h. Interrupted calls are repeated, except close.
#include "vynsslinit/Files.h"

#include "vynsslinit/Failure.h"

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

constexpr char kLockName[] = "lock";

// Repeats `call` while it fails with EINTR; returns its last result.
template <typename Call>
auto retried(Call call) {
    auto result = call();
    while (result < 0 && errno == EINTR) {
        result = call();
    }
    return result;
}

struct DirectoryCloser {
    void operator()(DIR* directory) const noexcept { ::closedir(directory); }
};

} // namespace

std::string pathIn(const std::string& directory, const std::string& name) {
    const qor::String joined =
        qor::osdep::joinPath(qor::String(directory.c_str()), qor::String(name.c_str()));
    return std::string(joined.data(), joined.size());
}

void ensureDirectory(const std::string& directory) {
    if (::mkdir(directory.c_str(), 0700) == 0) {
        // mkdir honours the umask; the directory holds a private key, so its mode is exact.
        if (::chmod(directory.c_str(), 0700) != 0) {
            failWithError("cannot set the mode of", directory, errno);
        }
        return;
    }
    const int error = errno;
    struct stat status {};
    if (error == EEXIST && ::stat(directory.c_str(), &status) == 0) {
        if (!S_ISDIR(status.st_mode)) {
            fail(printable(directory) + " is not a directory");
        }
        return;
    }
    failWithError("cannot make the directory", directory, error);
}

void refuseSymbolicLink(const std::string& path) {
    if (qor::osdep::isSymbolicLink(path.c_str())) {
        fail("refusing the symbolic link " + printable(path));
    }
}

UniqueFd openExisting(const std::string& path) {
    // O_NONBLOCK keeps a FIFO put at the path from blocking the open.
    UniqueFd fd(retried(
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

DirectoryLock::DirectoryLock(const std::string& directory) {
    const std::string path = pathIn(directory, kLockName);
    fd_ = UniqueFd(retried(
        [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); }));
    if (!fd_.valid()) {
        failWithError("cannot open the lock file", path, errno);
    }
    if (retried([&] { return ::flock(fd_.get(), LOCK_EX); }) != 0) {
        failWithError("cannot lock", path, errno);
    }
}

std::string stagedPrefix(const std::string& name) {
    return "." + name + ".";
}

StagedFile::StagedFile(const std::string& directory, const std::string& name, mode_t mode)
    : staged_(pathIn(directory, stagedPrefix(name) + "XXXXXX")), final_(pathIn(directory, name)) {
    std::vector<char> pattern(staged_.begin(), staged_.end());
    pattern.push_back('\0');
    // mkostemp creates the file with O_EXCL under a name of its own choosing.
    fd_ = UniqueFd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd_.valid()) {
        failWithError("cannot create a file in", directory, errno);
    }
    staged_ = pattern.data();
    if (::fchmod(fd_.get(), mode) != 0) {
        failWithError("cannot set the mode of", staged_, errno);
    }
}

StagedFile::~StagedFile() {
    fd_.reset();
    if (!committed_) {
        ::unlink(staged_.c_str());
    }
}

void StagedFile::writeDurably(const void* data, std::size_t size) {
    const auto* next = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t written = retried([&] { return ::write(fd_.get(), next, size); });
        if (written < 0) {
            failWithError("cannot write", staged_, errno);
        }
        next += written;
        size -= static_cast<std::size_t>(written);
    }
    if (retried([&] { return ::fsync(fd_.get()); }) != 0) {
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
    const std::unique_ptr<DIR, DirectoryCloser> listing(::opendir(directory.c_str()));
    if (!listing) {
        failWithError("cannot read the directory", directory, errno);
    }
    const std::string prefix = stagedPrefix(name);
    std::vector<std::string> leftovers;
    for (;;) {
        // Only errno tells the end of the listing from a failure to read it.
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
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
    for (const std::string& path : leftovers) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            ::unlink(path.c_str()) != 0 && errno != ENOENT) {
            failWithError("cannot remove", path, errno);
        }
    }
}

void syncDirectory(const std::string& directory) {
    UniqueFd fd(
        retried([&] { return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!fd.valid() || retried([&] { return ::fsync(fd.get()); }) != 0) {
        failWithError("cannot flush the directory", directory, errno);
    }
}

} // namespace vyn::sslinit
