// The shared pieces of the path sources: their failures, names, identities, the creation of
// files and directories relative to a directory descriptor, and the copying of file contents.
// Wraps stat, lstat, openat, fstatat, unlinkat, mkdirat, fchmod, chmod, unlink, copy_file_range,
// read and write; everything but the single read and write calls of a copy is repeated after EINTR.
#include "qor/osdep/PathSupport.h"

#include "qor/DetailedException.h"
#include "qor/osdep/LocaleNames.h"
#include "qor/osdep/RetryOnInterrupt.h"
#include "qor/osdep/path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vyn::qor::osdep::detail {

namespace {

namespace lines = pathLines;

constexpr char kTempVariable[] = "TMPDIR";
constexpr char kDefaultTemp[] = "/tmp";

// Bytes moved per read and write: enough to keep the calls few on large files, no more than
// a small file needs.
constexpr std::uint32_t kSmallestTransfer = 4096;
constexpr std::uint32_t kLargestTransfer = 1u << 20;

// copy_file_range moves at most this much per call, which keeps the count in a size_t of the
// 32-bit target.
constexpr std::size_t kLargestKernelCopy = std::size_t{1} << 30;

// "/proc/self/fd/" and the digits of any descriptor, with the terminating zero.
constexpr std::size_t kSelfNameSize = 32;

// `sourceSize` is -1 when unknown.
[[nodiscard]] std::uint32_t transferSize(off_t sourceSize) noexcept {
    if (sourceSize < 0 || static_cast<std::uint64_t>(sourceSize) >= kLargestTransfer) {
        return kLargestTransfer;
    }
    // One more than the size, so that the read that finds the end is the second one.
    const auto size = static_cast<std::uint32_t>(sourceSize) + 1;
    return size < kSmallestTransfer ? kSmallestTransfer : size;
}

template <class S>
[[nodiscard]] std::uint32_t endWithoutSeparators(const S& path) noexcept {
    std::uint32_t end = path.size();
    while (end > 1 && isSeparator(static_cast<wchar_t>(path[end - 1]))) {
        --end;
    }
    return end;
}

// A directory just made is the caller's: a neighbour who swapped in a directory of its own
// must not have its mode set, nor have it removed.
[[nodiscard]] bool isOwnDirectory(int fd) noexcept {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return false;
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
        errno = EEXIST;
        return false;
    }
    return true;
}

// Sets exactly `mode` on the new file `fd`; when that fails the file is removed again and -1
// returned with the error, which is fchmod's unless the removal fails too.
[[nodiscard]] int withExactMode(int fd, int directory, const char* name, mode_t mode) noexcept {
    if (retryOnInterrupt([&] { return ::fchmod(fd, mode); }) == 0) {
        return fd;
    }
    int code = errno;
    ::close(fd);
    if (unlinkAt(directory, name, 0) != 0) {
        code = errno;
    }
    errno = code;
    return -1;
}

// Removes the empty directory `name` of `directory` made just before (never a link: AT_REMOVEDIR
// refuses one) and returns -1 with errno `code` (errno as it is when `code` is -1): what went
// wrong first, not what the removal met.
[[nodiscard]] int withoutNewDirectory(int code, int directory, const char* name) noexcept {
    if (code < 0) {
        code = errno;
    }
    static_cast<void>(unlinkAt(directory, name, AT_REMOVEDIR));
    errno = code;
    return -1;
}

// Sets exactly `mode` on the new directory held by the O_PATH descriptor `held` (fchmod
// refuses such a descriptor, chmod of its /proc entry reaches that very inode) and hands back
// a descriptor to use: one open for reading when the mode lets the owner read, otherwise
// `held` itself, which still serves the *at calls. Any failure removes the directory again.
[[nodiscard]] int directoryWithExactMode(int held, int directory, const char* name,
                                         mode_t mode) noexcept {
    char self[kSelfNameSize];
    static_cast<void>(std::snprintf(self, sizeof self, "/proc/self/fd/%d", held));
    if (retryOnInterrupt([&] { return ::chmod(self, mode); }) != 0) {
        const int code = errno;
        ::close(held);
        return withoutNewDirectory(code, directory, name);
    }
    if ((mode & S_IRUSR) == 0) {
        return held;
    }
    const int readable =
        retryOnInterrupt([&] { return ::open(self, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    const int code = errno;
    ::close(held);
    return readable >= 0 ? readable : withoutNewDirectory(code, directory, name);
}

// The existing directory `name` of `parent` (following a link, as isDirectory does), or the
// directory made there when there is none.
[[nodiscard]] UniqueDescriptor enterOrCreate(int parent, const char* name, const WString& prefix,
                                             const std::uint32_t* permissions) {
    UniqueDescriptor existing(openAt(parent, name, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (existing.valid()) {
        return existing;
    }
    const int made =
        permissions == nullptr
            ? createAt(parent, name, NewEntry::directory, kDefaultDirectoryMode, Mode::masked)
            : createAt(parent, name, NewEntry::directory, static_cast<mode_t>(*permissions),
                       Mode::exact);
    if (made < 0) {
        failDirectoryCreation(errno, prefix);
    }
    return UniqueDescriptor(made);
}

} // namespace

void failWithErrnoAt(std::int32_t line, const char* file) {
    failWithCodeAt(errno, line, file);
}

void failWithCodeAt(int code, std::int32_t line, const char* file) {
    failAt(PosixError(static_cast<std::int32_t>(code)), line, file);
}

void failOpening(int code) {
    failWithCodeAt(code, binaryFileLines::kOpen, binaryFileLines::kFile);
}

bool statName(const char* path, Follow follow, struct stat& status) noexcept {
    return retryOnInterrupt([&] {
               return follow == Follow::yes ? ::stat(path, &status) : ::lstat(path, &status);
           }) == 0;
}

bool hasFileType(const char* path, Follow follow, mode_t type) noexcept {
    struct stat status {};
    return statName(path, follow, status) && (status.st_mode & S_IFMT) == type;
}

String absoluteNameOrFail(const WString& path, std::int32_t line) {
    String name;
    if (!isAbsolute(path) || !toSystemName(path, name)) {
        failAt(exception::InvalidArgument(), line);
    }
    return name;
}

String nameOrFail(const WString& path, std::int32_t line) {
    String name;
    if (!toSystemName(path, name)) {
        failAt(exception::InvalidArgument(), line);
    }
    return name;
}

WString withoutTrailingSeparators(const WString& path) {
    return WString(path.data(), endWithoutSeparators(path));
}

String withoutTrailingSeparators(const String& path) {
    return String(path.data(), endWithoutSeparators(path));
}

std::uint32_t pastLastSeparator(const WString& path, std::uint32_t from) noexcept {
    for (std::uint32_t i = path.size(); i > from; --i) {
        if (isSeparator(path[i - 1])) {
            return i;
        }
    }
    return 0;
}

const char* tempDirectoryText() noexcept {
    const char* value = std::getenv(kTempVariable);
    return value == nullptr ? kDefaultTemp : value;
}

bool idOfDescriptor(int fd, FileId& id) noexcept {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return false;
    }
    id = idOf(status);
    return true;
}

int openAt(int directory, const char* name, int flags) noexcept {
    return retryOnInterrupt([&] { return ::openat(directory, name, flags); });
}

bool statusAt(int directory, const char* name, int flags, struct stat& status) noexcept {
    return retryOnInterrupt([&] { return ::fstatat(directory, name, &status, flags); }) == 0;
}

int unlinkAt(int directory, const char* name, int flags) noexcept {
    return retryOnInterrupt([&] { return ::unlinkat(directory, name, flags); });
}

int createAt(int directory, const char* name, NewEntry entry, mode_t mode, Mode setting) noexcept {
    const bool exact = setting == Mode::exact;
    if (entry == NewEntry::file) {
        const int fd = retryOnInterrupt([&] {
            return ::openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            mode);
        });
        return fd < 0 || !exact ? fd : withExactMode(fd, directory, name, mode);
    }
    // Made private first when its mode is set afterwards, so that nobody else can use it
    // before it has that mode. The umask may take even the owner's bits away, so the new
    // directory is held by an O_PATH descriptor, which needs no permission on it.
    if (retryOnInterrupt([&] { return ::mkdirat(directory, name, exact ? S_IRWXU : mode); }) != 0) {
        return -1;
    }
    const int fd = openAt(directory, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return withoutNewDirectory(-1, directory, name);
    }
    if (!isOwnDirectory(fd)) {
        const int code = errno;
        ::close(fd);
        // Another account's directory at the name is left alone; only an unknown one (the
        // check itself failed) can be ours, and is removed while it is still empty.
        if (code == EEXIST) {
            errno = code;
            return -1;
        }
        return withoutNewDirectory(code, directory, name);
    }
    return exact ? directoryWithExactMode(fd, directory, name, mode) : fd;
}

void removeFileAt(const WString& path, bool ignoreErrors) {
    String name;
    if (!isAbsolute(path) || !toSystemName(path, name)) {
        if (ignoreErrors) {
            return;
        }
        failAt(exception::InvalidArgument(), lines::kRemoveFileArgument);
    }
    if (retryOnInterrupt([&] { return ::unlink(name.data()); }) != 0 && !ignoreErrors) {
        failWithErrnoAt(lines::kUnlink);
    }
}

void failDirectoryCreation(int code, const WString& prefix) {
    if (code == EEXIST) {
        failAt(exception::ObjectAlreadyExists(), lines::kCreateExists);
    }
    failAt(exception::AccessDenied(prefix),
           code == ENOENT ? lines::kCreateMissing : lines::kCreateDenied);
}

UniqueDescriptor createDirectories(const WString& path, const std::uint32_t* permissions) {
    String whole;
    if (!isAbsolute(path) || !toSystemName(path, whole)) {
        failAt(exception::InvalidArgument(), lines::kCreateArgument);
    }
    const std::uint32_t cut = pastLastSeparator(path, 0);
    if (cut == 0) {
        failAt(exception::InvalidArgument(), lines::kCreateEmpty);
    }
    UniqueDescriptor current(
        retryOnInterrupt([] { return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (!current.valid()) {
        failDirectoryCreation(errno, WString(L"/"));
    }
    // Each component between two separators, empty ones (repeated separators) left out; a
    // failure names the path up to the component that failed.
    std::uint32_t start = 1;
    while (start < cut) {
        std::uint32_t end = start;
        while (!isSeparator(path[end])) {
            ++end;
        }
        if (end > start) {
            const String name =
                nameOrFail(WString(path.data() + start, end - start), lines::kCreateArgument);
            current =
                enterOrCreate(current.get(), name.data(), WString(path.data(), end), permissions);
        }
        start = end + 1;
    }
    return current;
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
            failAt(exception::FileReadFailed(), lines::kCopyRead);
        }
        if (::write(to, buffer.get(), static_cast<std::size_t>(read)) != read) {
            failAt(exception::FileWriteFailed(), lines::kCopyWrite);
        }
    }
}

void closeWritten(DurableDescriptor& file) {
    if (file.close() != 0) {
        failAt(exception::FileWriteFailed(), lines::kCopyWrite);
    }
}

} // namespace vyn::qor::osdep::detail
