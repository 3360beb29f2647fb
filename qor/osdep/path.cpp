// Wraps getcwd, getenv, stat, lstat, mkdir, chmod, rmdir, unlink, rename, symlink, readlink,
// chdir, getrandom and open with O_EXCL. The path-name queries never throw for an
// operating-system failure: stat and lstat failures answer false, a failed getcwd gives the
// empty string. The file-system operations throw: each check and each failing call has its
// fixed line, and a PosixError is built from errno right after the call that failed. Names
// reach every call only through the exact conversion, so a name that cannot be represented is
// refused instead of acting on some other file. EINTR is retried without limit everywhere but
// chdir.
#include "qor/osdep/path.h"

#include "qor/DetailedException.h"
#include "qor/Exception.h"
#include "qor/Memory.h"
#include "qor/SafeInteger.h"
#include "qor/osdep/BinaryFile.h"
#include "qor/osdep/FindFiles.h"
#include "qor/osdep/LocaleNames.h"
#include "qor/osdep/OSException.h"
#include "qor/osdep/UniqueDescriptor.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace vyn::qor::osdep {

namespace {

constexpr char kTempVariable[] = "TMPDIR";
constexpr char kDefaultTemp[] = "/tmp";

template <class S>
[[nodiscard]] bool startsWithSeparator(const S& path) noexcept {
    return path.size() != 0 && isSeparator(static_cast<wchar_t>(path[0]));
}

template <class S>
[[nodiscard]] S join(const S& first, const S& second) {
    using E = typename S::Element;
    if (startsWithSeparator(second) || first.size() == 0) {
        return second;
    }
    S result(first);
    if (!isSeparator(static_cast<wchar_t>(first[first.size() - 1]))) {
        result.append(static_cast<E>('/'));
    }
    result.append(second);
    return result;
}

// Index one past the last separator at or after `from`, or 0 when there is none.
[[nodiscard]] std::uint32_t pastLastSeparator(const WString& path, std::uint32_t from) noexcept {
    for (std::uint32_t i = path.size(); i > from; --i) {
        if (isSeparator(path[i - 1])) {
            return i;
        }
    }
    return 0;
}

[[nodiscard]] std::uint32_t leadingSeparators(const WString& path) noexcept {
    std::uint32_t count = 0;
    while (count < path.size() && isSeparator(path[count])) {
        ++count;
    }
    return count;
}

// TMPDIR's value as set (also when empty), otherwise the default.
[[nodiscard]] const char* tempDirectoryText() noexcept {
    const char* value = std::getenv(kTempVariable);
    return value == nullptr ? kDefaultTemp : value;
}

struct FreeDeleter {
    void operator()(char* block) const noexcept { freeMemory(block); }
};

enum class Follow : bool { no, yes };

// Runs a system call until it is not interrupted; errno is the last call's.
template <class Call>
[[nodiscard]] auto retryInterrupted(Call call) noexcept {
    auto result = call();
    while (result == -1 && errno == EINTR) {
        result = call();
    }
    return result;
}

[[nodiscard]] bool statName(const char* path, Follow follow, struct stat& status) noexcept {
    return retryInterrupted([&] {
               return follow == Follow::yes ? ::stat(path, &status) : ::lstat(path, &status);
           }) == 0;
}

[[nodiscard]] bool hasFileType(const char* path, Follow follow, mode_t type) noexcept {
    struct stat status {};
    return statName(path, follow, status) && (status.st_mode & S_IFMT) == type;
}

// The narrow name of an absolute wide text, or false when it is relative or not exactly
// representable.
[[nodiscard]] bool absoluteSystemName(const wchar_t* text, String& out) {
    if (text == nullptr || !isSeparator(text[0])) {
        return false;
    }
    return detail::toSystemName(WString(text), out);
}

} // namespace

bool isAbsolute(const WString& path) noexcept {
    return startsWithSeparator(path);
}

WString joinPath(const WString& first, const WString& second) {
    return join(first, second);
}
String joinPath(const String& first, const String& second) {
    return join(first, second);
}

WString directoryPart(const WString& path) {
    const std::uint32_t start = leadingSeparators(path);
    if (start == path.size()) {
        return path;
    }
    const std::uint32_t past = pastLastSeparator(path, start);
    if (past == 0) {
        return WString(path.data(), start);
    }
    // The run cannot reach back into the leading run: path[start] is not a separator.
    std::uint32_t runStart = past - 1;
    while (isSeparator(path[runStart - 1])) {
        --runStart;
    }
    return WString(path.data(), runStart);
}

WString filePart(const WString& path) {
    const std::uint32_t past = pastLastSeparator(path, 0);
    return WString(path.data() + past, path.size() - past);
}

WString currentDirectory() {
    const std::unique_ptr<char, FreeDeleter> buffer(::getcwd(nullptr, 0));
    return WString(static_cast<const char*>(buffer.get()));
}

WString absolutePath(const WString& path) {
    if (path.size() == 1 && path[0] == L'.') {
        return currentDirectory();
    }
    return joinPath(currentDirectory(), path);
}

WString tempDirectory() {
    return WString(tempDirectoryText());
}

bool isDirectory(const wchar_t* text) {
    String name;
    return absoluteSystemName(text, name) && hasFileType(name.data(), Follow::yes, S_IFDIR);
}

bool isSymbolicLink(const wchar_t* text) {
    String name;
    return absoluteSystemName(text, name) && isSymbolicLink(name.data());
}

bool isSymbolicLink(const char* text) {
    return text != nullptr && hasFileType(text, Follow::no, S_IFLNK);
}

namespace {

constexpr char kFile[] = "qor/osdep/path";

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
constexpr std::int32_t kLineTreeMissing = 1079;
constexpr std::int32_t kLineTreeArgument = 1091;
constexpr std::int32_t kLineRegularFileArgument = 1124;
constexpr std::int32_t kLineCopyArgument = 1251;
constexpr std::int32_t kLineCopyExists = 1254;
constexpr std::int32_t kLineCopyWrite = 1290;
constexpr std::int32_t kLineCopyRead = 1293;
constexpr std::int32_t kLineCopyTreeArgument = 1300;
constexpr std::int32_t kLineCopyTreeMissing = 1303;
constexpr std::int32_t kLineMoveArgument = 1384;
constexpr std::int32_t kLineRename = 1424;
constexpr std::int32_t kLineRegularFileStat = 1170;
constexpr std::int32_t kLineRemoveFileArgument = 1188;
constexpr std::int32_t kLineUnlink = 1221;
constexpr std::int32_t kLineTempPrefix = 1449;
constexpr std::int32_t kLineTempDirectory = 1453;
constexpr std::int32_t kLineTempMissing = 1455;
constexpr std::int32_t kLineTempName = 1484;

constexpr mode_t kDefaultDirectoryMode = 0700;
constexpr mode_t kCreatedFileMode = 0600;

template <class E>
[[noreturn]] void fail(E error, std::int32_t line) {
    exception::throwAt(error, line, kFile);
}

// A PosixError for the errno of the call that just failed.
[[noreturn]] void failWithErrno(std::int32_t line) {
    fail(PosixError(static_cast<std::int32_t>(errno)), line);
}

[[nodiscard]] bool systemName(const WString& path, String& name) {
    return detail::toSystemName(path, name);
}

// The narrow name of an absolute path that the locale represents exactly; otherwise
// InvalidArgument at `line`.
[[nodiscard]] String absoluteNameOrFail(const WString& path, std::int32_t line) {
    String name;
    if (!isAbsolute(path) || !systemName(path, name)) {
        fail(exception::InvalidArgument(), line);
    }
    return name;
}

[[nodiscard]] String nameOrFail(const WString& path, std::int32_t line) {
    String name;
    if (!systemName(path, name)) {
        fail(exception::InvalidArgument(), line);
    }
    return name;
}

// `path` without the separators at its end, so that lstat sees a final link instead of
// following it; a path of separators only keeps one.
[[nodiscard]] WString withoutTrailingSeparators(const WString& path) {
    std::uint32_t end = path.size();
    while (end > 1 && isSeparator(path[end - 1])) {
        --end;
    }
    return WString(path.data(), end);
}

// The part of a narrow path after its last "/".
[[nodiscard]] const char* finalComponent(const char* path) noexcept {
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') {
            name = p + 1;
        }
    }
    return name;
}

// True for "." or "..".
[[nodiscard]] bool isDotName(const char* name) noexcept {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

void removeFileAt(const WString& path, bool ignoreErrors) {
    String name;
    if (!isAbsolute(path) || !systemName(path, name)) {
        if (ignoreErrors) {
            return;
        }
        fail(exception::InvalidArgument(), kLineRemoveFileArgument);
    }
    if (retryInterrupted([&] { return ::unlink(name.data()); }) != 0 && !ignoreErrors) {
        failWithErrno(kLineUnlink);
    }
}

// `shown` is the path the AccessDenied names.
void rmdirOrFail(const char* name, const WString& shown) {
    if (retryInterrupted([&] { return ::rmdir(name); }) != 0) {
        fail(exception::AccessDenied(shown), kLineRmdir);
    }
}

[[noreturn]] void failDirectoryCreation(int code, const WString& prefix) {
    if (code == EEXIST) {
        fail(exception::ObjectAlreadyExists(), kLineCreateExists);
    }
    fail(exception::AccessDenied(prefix), code == ENOENT ? kLineCreateMissing : kLineCreateDenied);
}

void createDirectory(const WString& prefix, const std::uint32_t* permissions) {
    const String name = nameOrFail(prefix, kLineCreateArgument);
    if (hasFileType(name.data(), Follow::yes, S_IFDIR)) {
        return;
    }
    const mode_t mode = permissions == nullptr ? kDefaultDirectoryMode : *permissions;
    if (retryInterrupted([&] { return ::mkdir(name.data(), mode); }) != 0) {
        failDirectoryCreation(errno, prefix);
    }
    if (permissions == nullptr ||
        retryInterrupted([&] { return ::chmod(name.data(), mode); }) == 0) {
        return;
    }
    int code = errno;
    if (retryInterrupted([&] { return ::rmdir(name.data()); }) != 0) {
        code = errno;
    }
    failDirectoryCreation(code, prefix);
}

void createDirectories(const WString& path, const std::uint32_t* permissions) {
    String whole;
    if (!isAbsolute(path) || !systemName(path, whole)) {
        fail(exception::InvalidArgument(), kLineCreateArgument);
    }
    const std::uint32_t cut = pastLastSeparator(path, 0);
    if (cut == 0) {
        fail(exception::InvalidArgument(), kLineCreateEmpty);
    }
    const WString directory(path.data(), cut);
    for (std::uint32_t i = 1; i < cut; ++i) {
        if (isSeparator(directory[i])) {
            createDirectory(WString(directory.data(), i), permissions);
        }
    }
    createDirectory(directory, permissions);
}

// The common start of the directory removals: NonexistentException at `missingLine` unless
// isDirectory(directory); true when it was a symbolic link, which is then removed itself.
// Trailing separators are left out of the link test, since they make lstat follow the link.
[[nodiscard]] bool removedAsLink(const WString& directory, std::int32_t missingLine) {
    if (!isDirectory(directory.data())) {
        fail(exception::NonexistentException(), missingLine);
    }
    const WString unmarked = withoutTrailingSeparators(directory);
    if (!isSymbolicLink(unmarked.data())) {
        return false;
    }
    removeFileAt(unmarked, false);
    return true;
}

// One open directory, the base of the *at calls on its entries; -1 when it could not be
// opened, and the entries are then reached by their whole paths.
class DirectoryHandle {
public:
    explicit DirectoryHandle(const char* name) noexcept
        : fd_(retryInterrupted(
              [&] { return ::open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); })) {}

    // `path` is an entry of this directory as glob gives it; `name` its final component.
    [[nodiscard]] int unlink(const char* path, const char* name) const noexcept {
        return retryInterrupted(
            [&] { return fd_.valid() ? ::unlinkat(fd_.get(), name, 0) : ::unlink(path); });
    }
    [[nodiscard]] bool isDirectoryItself(const char* path, const char* name) const noexcept {
        struct stat status {};
        const int result = retryInterrupted([&] {
            return fd_.valid() ? ::fstatat(fd_.get(), name, &status, AT_SYMLINK_NOFOLLOW)
                               : ::lstat(path, &status);
        });
        return result == 0 && S_ISDIR(status.st_mode);
    }

private:
    UniqueDescriptor fd_;
};

// Removes the directory `name` and everything in it. unlink never follows a link and never
// removes a directory, so every entry is first unlinked; only one that then shows itself a
// directory (by lstat) is emptied in turn. A link (to a directory, dangling or looping) is
// thereby removed itself, and the common case costs one call per file, relative to the open
// directory so that the kernel does not walk the whole path again.
void removeTreeNamed(const String& name) {
    struct Entries {
        static void visit(void* context, const char* entry, std::uint32_t) {
            const char* base = finalComponent(entry);
            if (isDotName(base)) {
                return;
            }
            const auto& directory = *static_cast<const DirectoryHandle*>(context);
            if (directory.unlink(entry, base) == 0) {
                return;
            }
            const int code = errno;
            if (directory.isDirectoryItself(entry, base)) {
                removeTreeNamed(String(entry));
                return;
            }
            fail(PosixError(static_cast<std::int32_t>(code)), kLineUnlink);
        }
    };
    {
        DirectoryHandle directory(name.data());
        detail::forEachMatch(joinPath(detail::escapeGlob(name), String("*")),
                             FindFiles::findHidden | detail::kUnsorted, true, &Entries::visit,
                             &directory);
    }
    rmdirOrFail(name.data(), WString(name));
}

// The identity of a file: the same device and inode are the same file, whatever the path.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;

    [[nodiscard]] bool operator==(const FileId& other) const noexcept {
        return device == other.device && inode == other.inode;
    }
};

[[nodiscard]] FileId idOf(const struct stat& status) noexcept {
    return FileId{status.st_dev, status.st_ino};
}

[[nodiscard]] bool fileIdOf(const char* name, FileId& id) noexcept {
    struct stat status {};
    if (!statName(name, Follow::yes, status)) {
        return false;
    }
    id = idOf(status);
    return true;
}

// The status of both open files; false when either cannot be had.
[[nodiscard]] bool statusOf(const BinaryFile& a, const BinaryFile& b, struct stat& first,
                            struct stat& second) noexcept {
    return ::fstat(a.fd(), &first) == 0 && ::fstat(b.fd(), &second) == 0;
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

void copyContents(BinaryFile& source, BinaryFile& destination, off_t sourceSize) {
    const std::uint32_t size = transferSize(sourceSize);
    const std::unique_ptr<char, FreeDeleter> buffer(static_cast<char*>(allocateOrThrow(size)));
    for (;;) {
        const std::int32_t read = source.readSome(buffer.get(), size);
        if (read == 0) {
            return;
        }
        if (read < 0) {
            fail(exception::FileReadFailed(), kLineCopyRead);
        }
        if (destination.writeSome(buffer.get(), static_cast<std::uint32_t>(read)) != read) {
            fail(exception::FileWriteFailed(), kLineCopyWrite);
        }
    }
}

[[nodiscard]] bool sameText(const WString& a, const WString& b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::uint32_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

// The existing file that the absolute `path` resolves through last once its missing
// directories are made, spelt so that the kernel resolves it as it will resolve `path`:
// components that exist are followed, links and ".." included; from the first missing one on,
// the components would be made, until a ".." climbs back out of them into what exists.
[[nodiscard]] String existingAnchor(const String& path) {
    String anchor;
    std::uint32_t toMake = 0;
    std::uint32_t start = 0;
    while (start < path.size()) {
        std::uint32_t end = start;
        while (end < path.size() && path[end] != '/') {
            ++end;
        }
        const String component(path.data() + start, end - start);
        start = end + 1;
        if (component.isEmpty() || component.compare(".") == 0) {
            continue;
        }
        if (component.compare("..") == 0) {
            if (toMake > 0) {
                --toMake;
            } else {
                anchor.append("/..");
            }
            continue;
        }
        if (toMake == 0) {
            String candidate(anchor);
            candidate.append('/').append(component);
            struct stat status {};
            if (statName(candidate.data(), Follow::yes, status)) {
                anchor.swap(candidate);
                continue;
            }
        }
        ++toMake;
    }
    return anchor.isEmpty() ? String("/") : anchor;
}

// True when `destination`, once created, would lie in the directory `source` or be it: one
// of the directories its existing part resolves through, up to the root, is the source. The
// kernel resolves ".." physically, after links, so links and ".." in either path are seen
// through, also a ".." after directories that are still to be made.
[[nodiscard]] bool liesInside(const String& destination, FileId source) {
    String ancestor = existingAnchor(destination);
    FileId previous;
    for (bool first = true;; first = false) {
        FileId id;
        if (!fileIdOf(ancestor.data(), id) || (!first && id == previous)) {
            return false;
        }
        if (id == source) {
            return true;
        }
        previous = id;
        ancestor.append("/..");
    }
}

// One level of copyDirectory. `copying` holds the directories being copied, from the top
// down, so that a link back to one of them is seen before it repeats the tree without end.
void copyTree(const WString& source, const WString& destination, std::vector<FileId>& copying) {
    const String sourceName = absoluteNameOrFail(source, kLineCopyTreeArgument);
    const String destinationName = absoluteNameOrFail(destination, kLineCopyTreeArgument);
    FileId sourceId;
    if (!fileIdOf(sourceName.data(), sourceId) ||
        !hasFileType(sourceName.data(), Follow::yes, S_IFDIR)) {
        fail(exception::NonexistentException(), kLineCopyTreeMissing);
    }
    for (const FileId& id : copying) {
        if (id == sourceId) {
            fail(exception::InvalidArgument(), kLineCopyTreeArgument);
        }
    }
    if (liesInside(destinationName, sourceId)) {
        fail(exception::InvalidArgument(), kLineCopyTreeArgument);
    }
    if (!hasFileType(destinationName.data(), Follow::yes, S_IFDIR)) {
        createDirectories(destination, nullptr);
    }
    const WStringList entries =
        FindFiles().find(joinPath(detail::escapeGlob(source), WString(L"*")));
    copying.push_back(sourceId);
    for (const WString& entry : entries) {
        const WString name = filePart(entry);
        if (name.compare(L".") == 0 || name.compare(L"..") == 0) {
            continue;
        }
        WString target = joinPath(destination, name);
        // A link already in the destination is replaced, never written through: it may lead
        // out of the destination.
        if (isSymbolicLink(target.data())) {
            removeFileAt(target, false);
        }
        if (isDirectory(entry.data())) {
            ensureTrailingSeparator(target);
            copyTree(entry, target, copying);
        } else {
            copyFile(entry, target, true);
        }
    }
    copying.pop_back();
}

constexpr wchar_t kMovePrefix[] = L".moving-";

[[nodiscard]] bool renameBack(const String& aside, const String& name) noexcept {
    return retryInterrupted([&] { return ::rename(aside.data(), name.data()); }) == 0;
}

constexpr char kTempAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::uint32_t kTempRandomLength = 6;
constexpr std::uint32_t kTempAttempts = 100;

enum class Create : bool { no, yes };

// The name stays free only while nobody else takes it, unless `create` made the file.
[[nodiscard]] WString temporaryName(const WString& prefix, const WString& given, Create create) {
    String prefixName;
    if (prefix.isEmpty() || prefix.find(separator()) != -1 || !systemName(prefix, prefixName)) {
        fail(exception::InvalidArgument(), kLineTempPrefix);
    }
    // Not tempDirectory(): its text shows an undefined byte as "?", which names another
    // directory.
    WString directory(given);
    if (directory.isEmpty() && !detail::fromSystemName(String(tempDirectoryText()), directory)) {
        fail(exception::InvalidArgument(), kLineTempDirectory);
    }
    const String directoryName = absoluteNameOrFail(directory, kLineTempDirectory);
    if (!hasFileType(directoryName.data(), Follow::yes, S_IFDIR)) {
        fail(exception::NonexistentException(), kLineTempMissing);
    }
    const WString base = joinPath(directory, prefix);
    const String baseName = joinPath(directoryName, prefixName);
    for (std::uint32_t attempt = 0; attempt < kTempAttempts; ++attempt) {
        unsigned char random[kTempRandomLength];
        if (retryInterrupted([&] { return ::getrandom(random, sizeof random, 0); }) !=
            static_cast<ssize_t>(sizeof random)) {
            failWithErrno(kLineTempName);
        }
        WString candidate(base);
        String candidateName(baseName);
        for (const unsigned char byte : random) {
            const char letter = kTempAlphabet[byte % (sizeof kTempAlphabet - 1)];
            candidate.append(static_cast<wchar_t>(letter));
            candidateName.append(letter);
        }
        if (create == Create::yes) {
            const UniqueDescriptor file(retryInterrupted([&] {
                return ::open(candidateName.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                              kCreatedFileMode);
            }));
            if (file.valid()) {
                return candidate;
            }
            if (errno != EEXIST) {
                failWithErrno(kLineTempName);
            }
        } else {
            struct stat status {};
            if (!statName(candidateName.data(), Follow::no, status)) {
                if (errno == ENOENT) {
                    return candidate;
                }
                failWithErrno(kLineTempName);
            }
        }
    }
    fail(PosixError(EEXIST), kLineTempName);
}

// Renames the file `name` (`path` as given) to a fresh name of its own directory, which it
// returns. Renaming it there takes the permissions its removal takes, so a failure is reported
// as the removal's (PosixError 1221).
[[nodiscard]] String renamedAside(const WString& path, const String& name) {
    WString aside;
    try {
        aside = createTempFile(WString(kMovePrefix), directoryPart(path));
    } catch (const PosixError& error) {
        fail(PosixError(error.osErrorCode()), kLineUnlink);
    }
    const String asideName = absoluteNameOrFail(aside, kLineMoveArgument);
    if (retryInterrupted([&] { return ::rename(name.data(), asideName.data()); }) != 0) {
        const int code = errno;
        removeFileAt(aside, true);
        fail(PosixError(static_cast<std::int32_t>(code)), kLineUnlink);
    }
    return asideName;
}

} // namespace

bool isRegularFile(const WString& path) {
    const String name = absoluteNameOrFail(path, kLineRegularFileArgument);
    struct stat status {};
    if (!statName(name.data(), Follow::yes, status)) {
        if (errno == ENOENT) {
            return false;
        }
        failWithErrno(kLineRegularFileStat);
    }
    return S_ISREG(status.st_mode);
}

void copyFile(const WString& source, const WString& destination, bool overwrite) {
    static_cast<void>(absoluteNameOrFail(source, kLineCopyArgument));
    static_cast<void>(absoluteNameOrFail(destination, kLineCopyArgument));
    if (isRegularFile(destination) && !overwrite) {
        fail(exception::FileAlreadyExists(), kLineCopyExists);
    }
    if (sameText(source, destination)) {
        return;
    }
    BinaryFile from(source, openRead, false);
    // Not truncated on opening: it may be the source under another name, which only the open
    // files can tell for sure.
    BinaryFile to(destination, openCreate | openReadWrite, false);
    struct stat fromStatus {};
    struct stat toStatus {};
    const bool known = statusOf(from, to, fromStatus, toStatus);
    if (known && idOf(fromStatus) == idOf(toStatus)) {
        return;
    }
    // Only a file with contents is truncated: some file systems flush a file truncated to
    // nothing when it is closed, which a new file does not need.
    if (overwrite && (!known || toStatus.st_size != 0)) {
        static_cast<void>(to.truncate(0));
    }
    copyContents(from, to, known ? fromStatus.st_size : -1);
    // The destination is closed first, as `to` was opened last.
}

void moveFile(const WString& source, const WString& destination) {
    const String from = absoluteNameOrFail(source, kLineMoveArgument);
    const String to = absoluteNameOrFail(destination, kLineMoveArgument);
    if (sameText(source, destination)) {
        return;
    }
    if (retryInterrupted([&] { return ::rename(from.data(), to.data()); }) == 0) {
        return;
    }
    if (errno != EXDEV) {
        failWithErrno(kLineRename);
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
        if (retryInterrupted([&] { return ::rename(stagingName.data(), to.data()); }) != 0) {
            const int code = errno;
            static_cast<void>(renameBack(aside, from));
            fail(PosixError(static_cast<std::int32_t>(code)), kLineRename);
        }
    } catch (...) {
        removeFileAt(staging, true);
        throw;
    }
    if (retryInterrupted([&] { return ::unlink(aside.data()); }) != 0) {
        const int code = errno;
        static_cast<void>(renameBack(aside, from));
        fail(PosixError(static_cast<std::int32_t>(code)), kLineUnlink);
    }
}

void removeFile(const wchar_t* path, bool ignoreErrors) {
    removeFileAt(WString(path), ignoreErrors);
}

void removeFile(const WString& path, bool ignoreErrors) {
    removeFileAt(path, ignoreErrors);
}

void createDirectoryPath(const wchar_t* path) {
    createDirectories(WString(path), nullptr);
}

void createDirectoryPath(const wchar_t* path, std::uint32_t permissions) {
    createDirectories(WString(path), &permissions);
}

void removeDirectory(const wchar_t* path) {
    const WString directory(path);
    if (removedAsLink(directory, kLineRemoveDirectoryMissing)) {
        return;
    }
    rmdirOrFail(absoluteNameOrFail(directory, kLineRemoveDirectoryMissing).data(), directory);
}

void removeDirectoryTree(const wchar_t* path) {
    const WString directory(path);
    if (removedAsLink(directory, kLineTreeMissing)) {
        return;
    }
    // A final "." or ".." names what a link leads to, or its parent, instead of the link.
    const WString unmarked = withoutTrailingSeparators(directory);
    const WString last = filePart(unmarked);
    if (last.compare(L".") == 0 || last.compare(L"..") == 0) {
        fail(exception::InvalidArgument(), kLineTreeArgument);
    }
    removeTreeNamed(absoluteNameOrFail(unmarked, kLineTreeArgument));
}

void copyDirectory(const WString& source, const WString& destination) {
    std::vector<FileId> copying;
    copyTree(source, destination, copying);
}

void createSymbolicLink(const WString& linkPath, const WString& target) {
    const String link = nameOrFail(linkPath, kLineSymlink);
    const String text = nameOrFail(target, kLineSymlink);
    if (retryInterrupted([&] { return ::symlink(text.data(), link.data()); }) != 0) {
        failWithErrno(kLineSymlink);
    }
}

WString readSymbolicLink(const WString& path) {
    const String name = absoluteNameOrFail(path, kLineReadLinkArgument);
    if (!isSymbolicLink(name.data())) {
        fail(exception::InvalidArgument(), kLineReadLinkArgument);
    }
    struct stat status {};
    if (!statName(name.data(), Follow::no, status)) {
        failWithErrno(kLineReadLinkStat);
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
            retryInterrupted([&] { return ::readlink(name.data(), buffer.data(), room); });
        if (length < 0) {
            failWithErrno(kLineReadLink);
        }
        // A text that fills the whole buffer may have been cut.
        if (static_cast<std::uint32_t>(length) < room) {
            WString text;
            if (!detail::fromSystemName(String(buffer.data(), static_cast<std::uint32_t>(length)),
                                        text)) {
                fail(PosixError(EILSEQ), kLineReadLink);
            }
            return text;
        }
        room = SafeInteger(room).doubled().value();
    }
}

WString makeTempFileName(const WString& prefix, const WString& directory) {
    return temporaryName(prefix, directory, Create::no);
}

WString createTempFile(const WString& prefix, const WString& directory) {
    return temporaryName(prefix, directory, Create::yes);
}

WString changeDirectory(const WString& path) {
    const String name = nameOrFail(path, kLineChdir);
    WString previous = currentDirectory();
    if (::chdir(name.data()) != 0) {
        failWithErrno(kLineChdir);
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
        fail(exception::InvalidArgument(), kLineTrailingSeparator);
    }
    if (!isSeparator(path[path.size() - 1])) {
        path.append(separator());
    }
}

} // namespace vyn::qor::osdep
