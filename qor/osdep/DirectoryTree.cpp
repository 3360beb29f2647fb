// Directory trees: removing one and copying one. Below the top directory, which is reached by
// its path once, everything goes through directory descriptors (openat with O_NOFOLLOW,
// getdents64, unlinkat, mkdirat, fstatat), so that another process that swaps a directory of the
// tree for a symbolic link meanwhile can never lead the walk out of the tree: a link met is
// removed or replaced, never entered or written through, and no path below the top is resolved
// again. The cost is a few calls per entry whatever the depth, and a bounded number of
// descriptors is open at any time, so trees deeper than any path the system takes are walked
// too, also where their levels are reached through links. A removal takes the top from its
// parent's descriptor, opened at the start; a copy opens each source file without waiting and
// reads it only when it is a regular file. Entries are taken in the order file finding lists
// them (glob's: strcoll of the names). EINTR is repeated everywhere.
#include "qor/osdep/path.h"

#include "qor/DetailedException.h"
#include "qor/Exception.h"
#include "qor/Memory.h"
#include "qor/osdep/LocaleNames.h"
#include "qor/osdep/OSException.h"
#include "qor/osdep/PathSupport.h"
#include "qor/osdep/RetryOnInterrupt.h"
#include "qor/osdep/UniqueDescriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vyn::qor::osdep {

namespace {

using detail::failAt;
using detail::failWithErrnoAt;
using detail::FileId;
using detail::Follow;
using detail::FreeDeleter;
using detail::hasFileType;
using detail::idOfDescriptor;
using detail::openAt;
using detail::statusAt;
using detail::unlinkAt;
namespace lines = detail::pathLines;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// A directory of the tree itself: a link in its place is refused (ELOOP or ENOTDIR).
constexpr int kOwnDirectoryFlags = kDirectoryFlags | O_NOFOLLOW;
// A file of the source is opened without waiting for a writer (a FIFO) and without becoming
// the process's terminal: only what then shows itself a regular file is read.
constexpr int kSourceFileFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// An existing file of the destination, to be rewritten in place when it is ours alone.
constexpr int kExistingTargetFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// A directory that cannot be opened or listed fails as file finding does.
[[noreturn]] void failUnreadable(int code) {
    detail::failWithCodeAt(code, detail::findFilesLines::kGlob, detail::findFilesLines::kFile);
}

// What a copy may pass over: what the caller may not read, and an entry gone meanwhile. Any
// other failure (no descriptor, no memory) would leave the copy silently incomplete.
[[nodiscard]] bool skippable(int code) noexcept {
    return code == EACCES || code == ENOENT;
}

// True for "." or "..".
[[nodiscard]] bool isDotName(const char* name) noexcept {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Orders identities, for sets of them.
struct FileIdOrder {
    [[nodiscard]] bool operator()(const FileId& a, const FileId& b) const noexcept {
        return a.device != b.device ? a.device < b.device : a.inode < b.inode;
    }
};

struct Entry {
    std::string name;
    unsigned char type; // d_type: DT_UNKNOWN when the file system does not tell
};

enum class Listing : bool { everything, visible };

// Bytes of directory entries taken per getdents64 call.
constexpr std::uint32_t kListingBuffer = 32768;

// Names the locale cannot represent are left out of a copy, as file finding leaves them out.
[[nodiscard]] bool representable(const std::string& name) {
    const bool ascii = std::all_of(name.begin(), name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    WString wide;
    return ascii || detail::fromSystemName(
                        String(name.data(), static_cast<std::uint32_t>(name.size())), wide);
}

// The entries of the open directory `fd` but "." and "..", sorted as glob sorts its matches;
// with Listing::visible neither those beginning with "." nor those the locale cannot
// represent. False, with errno, when the directory cannot be read. Read with getdents64 on
// `fd` itself, which a directory stream would have to take over: each directory is listed
// once, and `fd` stays the base of the *at calls.
[[nodiscard]] bool listEntries(int fd, Listing listing, std::vector<Entry>& entries) {
    const std::unique_ptr<char, FreeDeleter> buffer(
        static_cast<char*>(allocateOrThrow(kListingBuffer)));
    for (;;) {
        const ssize_t got =
            retryOnInterrupt([&] { return ::getdents64(fd, buffer.get(), kListingBuffer); });
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            break;
        }
        // Records are read field by field: the kernel packs them at offsets of its choosing.
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            const char* record = buffer.get() + at;
            unsigned short length = 0;
            std::memcpy(&length, record + offsetof(struct dirent64, d_reclen), sizeof length);
            unsigned char type = DT_UNKNOWN;
            std::memcpy(&type, record + offsetof(struct dirent64, d_type), sizeof type);
            const char* name = record + offsetof(struct dirent64, d_name);
            at += length;
            if (isDotName(name) || (listing == Listing::visible && name[0] == '.')) {
                continue;
            }
            entries.push_back(Entry{name, type});
            if (listing == Listing::visible && !representable(entries.back().name)) {
                entries.pop_back();
            }
        }
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::strcoll(a.name.c_str(), b.name.c_str()) < 0;
    });
    return true;
}

// The directories from the top of a walk down to the one worked in, each known by its
// identity and its name in the one above. The top and the deepest kHeld are kept open, so a
// tree of any depth, reached through links or not, needs a bounded number of descriptors. One
// that was let go is opened again through ".." of the directory below it when that was entered
// itself, or else by its recorded names from the nearest level above that is open; either way
// it is taken only when it is still the same directory, so a tree moved meanwhile ends the walk
// instead of leading it elsewhere.
class DirectoryChain {
public:
    DirectoryChain(UniqueDescriptor top, FileId id) {
        levels_.push_back(Level{std::move(top), id, std::string(), false});
        ids_.insert(id);
    }

    [[nodiscard]] int fd() const noexcept { return levels_.back().fd.get(); }

    // `name`: the child's entry in the current directory; `throughLink`: it was entered through
    // a symbolic link, so its ".." is not the current directory.
    void enter(UniqueDescriptor child, FileId id, const std::string& name, bool throughLink) {
        levels_.push_back(Level{std::move(child), id, name, throughLink});
        ids_.insert(id);
        if (levels_.size() > kHeld + 1) {
            levels_[levels_.size() - 1 - kHeld].fd.reset();
        }
    }

    // Back to the directory above the deepest; false, with errno, when it cannot be had again.
    [[nodiscard]] bool leave() {
        const Level below = std::move(levels_.back());
        levels_.pop_back();
        ids_.erase(ids_.find(below.id));
        Level& above = levels_.back();
        if (above.fd.valid()) {
            return true;
        }
        if (below.throughLink) {
            return reopenByName(levels_.size() - 1);
        }
        UniqueDescriptor parent(openAt(below.fd.get(), "..", kDirectoryFlags));
        if (!isLevel(parent, above.id)) {
            return false;
        }
        above.fd = std::move(parent);
        return true;
    }

    // True when `id` is one of the directories of the chain; asked of every directory a copy
    // enters, so it does not look through the whole chain.
    [[nodiscard]] bool holds(const FileId& id) const { return ids_.count(id) != 0; }

private:
    struct Level {
        UniqueDescriptor fd;
        FileId id;
        std::string name;
        bool throughLink;
    };

    // True when `fd` is open on the directory `id`; false with errno otherwise.
    [[nodiscard]] static bool isLevel(const UniqueDescriptor& fd, const FileId& id) noexcept {
        FileId found;
        if (!fd.valid() || !idOfDescriptor(fd.get(), found)) {
            return false;
        }
        if (found != id) {
            errno = ENOENT;
            return false;
        }
        return true;
    }

    // Opens level `index` again by the names recorded from the nearest open level above it
    // (the top at worst); the levels passed on the way are kept open where they are among the
    // deepest kHeld, so that the climb that follows finds them.
    [[nodiscard]] bool reopenByName(std::size_t index) {
        std::size_t from = index;
        while (!levels_[from].fd.valid()) {
            --from;
        }
        const std::size_t keepFrom = index >= kHeld ? index + 1 - kHeld : 1;
        UniqueDescriptor passing;
        int at = levels_[from].fd.get();
        for (std::size_t k = from + 1; k <= index; ++k) {
            Level& level = levels_[k];
            UniqueDescriptor fd(openAt(at, level.name.c_str(),
                                       level.throughLink ? kDirectoryFlags : kOwnDirectoryFlags));
            if (!isLevel(fd, level.id)) {
                return false;
            }
            UniqueDescriptor& kept = k >= keepFrom ? level.fd : passing;
            kept = std::move(fd);
            at = kept.get();
        }
        return true;
    }

    static constexpr std::size_t kHeld = 32;
    std::vector<Level> levels_;
    // The identities of levels_, as many times as they occur there.
    std::multiset<FileId, FileIdOrder> ids_;
};

// A directory being worked through: its entries and how far the walk has come. `shownLength`
// is the length of the path text above it, to go back to when it is done.
struct Level {
    std::vector<Entry> entries;
    std::size_t next = 0;
    std::size_t shownLength = 0;
};

[[nodiscard]] WString shownPath(const std::string& path, const std::string& name) {
    return WString((path + "/" + name).c_str());
}

// Descends into the directory `entry` of the chain's current one, listing it into `levels`,
// or removes what stands there when it is no directory (any more).
void enterForRemoval(DirectoryChain& chain, std::vector<Level>& levels, std::string& shown,
                     const Entry& entry) {
    const int parent = chain.fd();
    const char* name = entry.name.c_str();
    UniqueDescriptor child(openAt(parent, name, kOwnDirectoryFlags));
    if (!child.valid()) {
        if (errno != ELOOP && errno != ENOTDIR) {
            failUnreadable(errno);
        }
        // Replaced by a link or a file since it was listed: removed itself.
        if (unlinkAt(parent, name, 0) != 0) {
            failWithErrnoAt(lines::kUnlink);
        }
        return;
    }
    FileId id;
    Level level;
    if (!idOfDescriptor(child.get(), id) ||
        !listEntries(child.get(), Listing::everything, level.entries)) {
        failUnreadable(errno);
    }
    level.shownLength = shown.size();
    shown.append("/").append(entry.name);
    chain.enter(std::move(child), id, entry.name, false);
    levels.push_back(std::move(level));
}

// Removes the emptied directory `name` of `parent`; when a link or a file was put in its place
// meanwhile, that is removed instead, never followed.
void removeEmptied(int parent, const std::string& name, const std::string& shown) {
    if (unlinkAt(parent, name.c_str(), AT_REMOVEDIR) == 0) {
        return;
    }
    if (errno == ENOTDIR) {
        if (unlinkAt(parent, name.c_str(), 0) != 0) {
            failWithErrnoAt(lines::kUnlink);
        }
        return;
    }
    failAt(exception::AccessDenied(WString(shown.c_str())), lines::kRmdir);
}

// Empties the open directory `top`, named `name`. unlink never follows a link and never
// removes a directory, so each entry not listed as a directory is first unlinked, which is one
// call for the common case; only one that then shows itself a directory is entered.
void removeContents(UniqueDescriptor top, FileId id, const String& name) {
    std::vector<Level> levels(1);
    if (!listEntries(top.get(), Listing::everything, levels.back().entries)) {
        failUnreadable(errno);
    }
    DirectoryChain chain(std::move(top), id);
    std::string shown(name.data(), name.size());
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.entries.size()) {
            const std::size_t above = level.shownLength;
            levels.pop_back();
            if (levels.empty()) {
                return;
            }
            if (!chain.leave()) {
                failUnreadable(errno);
            }
            removeEmptied(chain.fd(), levels.back().entries[levels.back().next - 1].name, shown);
            shown.resize(above);
            continue;
        }
        const Entry& entry = level.entries[level.next++];
        if (entry.type != DT_DIR) {
            if (unlinkAt(chain.fd(), entry.name.c_str(), 0) == 0) {
                continue;
            }
            const int code = errno;
            struct stat status {};
            const bool directory = code == EISDIR || (statusAt(chain.fd(), entry.name.c_str(),
                                                               AT_SYMLINK_NOFOLLOW, status) &&
                                                      S_ISDIR(status.st_mode));
            if (!directory) {
                detail::failWithCodeAt(code, lines::kUnlink);
            }
        }
        enterForRemoval(chain, levels, shown, entry);
    }
}

// The existing file that the absolute `path` resolves through last once its missing
// directories are made, spelt so that the kernel resolves it as it will resolve `path`:
// components that exist are followed, links and ".." included; from the first missing one on,
// the components would be made, until a ".." climbs back out of them into what exists.
// `whole` tells whether nothing is left to make: the path then names the anchor itself.
[[nodiscard]] String existingAnchor(const String& path, bool& whole) {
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
            if (detail::statName(candidate.data(), Follow::yes, status)) {
                anchor.swap(candidate);
                continue;
            }
        }
        ++toMake;
    }
    whole = toMake == 0;
    return anchor.isEmpty() ? String("/") : anchor;
}

// The identities of `fd` and of every directory above it up to the root, climbing by ".."
// (resolved by the kernel, after links). Descriptors only, so no depth is too deep.
[[nodiscard]] std::set<FileId, FileIdOrder> ancestorsOf(int fd) {
    std::set<FileId, FileIdOrder> found;
    UniqueDescriptor current(openAt(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    FileId id;
    while (current.valid() && idOfDescriptor(current.get(), id) && found.insert(id).second) {
        current = UniqueDescriptor(openAt(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    return found;
}

enum class Placement { outside, same, inside };

// Where the destination directory, once made, lies relative to the source.
[[nodiscard]] Placement placementOf(const String& destination, const FileId& source) {
    bool whole = false;
    const String anchor = existingAnchor(destination, whole);
    UniqueDescriptor fd(
        retryOnInterrupt([&] { return ::open(anchor.data(), O_PATH | O_CLOEXEC); }));
    FileId id;
    if (!fd.valid() || !idOfDescriptor(fd.get(), id)) {
        return Placement::outside;
    }
    if (id == source) {
        return whole ? Placement::same : Placement::inside;
    }
    return ancestorsOf(fd.get()).count(source) != 0 ? Placement::inside : Placement::outside;
}

// The file `name` of the source directory `directory`, open for reading, or -1 with errno.
// Another process may hold a lease on it, which a non-blocking open only asks it to give up
// (EWOULDBLOCK): the open then waits for that, as a plain open would, on the very file found,
// reopened through its own descriptor so that no FIFO put in its place meanwhile is met.
[[nodiscard]] UniqueDescriptor openSourceFile(int directory, const char* name) {
    UniqueDescriptor fd(openAt(directory, name, kSourceFileFlags));
    if (fd.valid() || errno != EWOULDBLOCK) {
        return fd;
    }
    const UniqueDescriptor found(openAt(directory, name, O_PATH | O_CLOEXEC));
    struct stat status {};
    if (!found.valid() || ::fstat(found.get(), &status) != 0) {
        return fd;
    }
    if (!S_ISREG(status.st_mode)) {
        errno = EWOULDBLOCK;
        return fd;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(found.get());
    return UniqueDescriptor(
        retryOnInterrupt([&] { return ::open(self.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC); }));
}

// A regular file of the caller's that no other name shares: the only one rewritten in place.
[[nodiscard]] bool isOwnLoneFile(const struct stat& status) noexcept {
    return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && status.st_nlink == 1;
}

// The file `name` of the destination directory `directory`, open for writing and empty, or -1
// with errno. A new file is created exclusively, which is one call for the common case. An
// existing regular file of the caller's that no other name shares is truncated and rewritten
// in place, so it keeps its mode and owner; anything else there (a link, another's file, one
// shared by a hard link, a FIFO or device) is removed and a new file created exclusively, so
// nothing is written through a link or into a file another name shares.
[[nodiscard]] int openTarget(int directory, const char* name) {
    const int made = detail::createAt(directory, name, detail::NewEntry::file,
                                      detail::kCreatedFileMode, detail::Mode::masked);
    if (made >= 0 || errno != EEXIST) {
        return made;
    }
    struct stat found {};
    if (statusAt(directory, name, AT_SYMLINK_NOFOLLOW, found) && isOwnLoneFile(found)) {
        // Only what was looked at is opened: a FIFO or device, whose very open may act, is
        // never, nor what took the name's place meanwhile.
        UniqueDescriptor existing(openAt(directory, name, kExistingTargetFlags));
        struct stat status {};
        if (existing.valid() && ::fstat(existing.get(), &status) == 0 && isOwnLoneFile(status) &&
            detail::idOf(status) == detail::idOf(found)) {
            if (status.st_size != 0 &&
                retryOnInterrupt([&] { return ::ftruncate(existing.get(), 0); }) != 0) {
                detail::failWithCodeAt(errno, detail::binaryFileLines::kTruncate,
                                       detail::binaryFileLines::kFile);
            }
            return existing.release();
        }
    }
    if (unlinkAt(directory, name, 0) != 0 && errno != ENOENT) {
        if (errno == EISDIR) {
            detail::failOpening(EISDIR);
        }
        failWithErrnoAt(lines::kUnlink);
    }
    return detail::createAt(directory, name, detail::NewEntry::file, detail::kCreatedFileMode,
                            detail::Mode::masked);
}

// One copyDirectory: the source and destination walked side by side.
class TreeCopy {
public:
    TreeCopy(const WString& destination, std::string shown)
        : destinationPath_(destination), shown_(std::move(shown)) {}

    // `destinationTop` is the destination directory when it was just made, else not valid.
    void run(UniqueDescriptor source, FileId sourceId, UniqueDescriptor destinationTop) {
        std::vector<Entry> entries;
        if (!listEntries(source.get(), Listing::visible, entries)) {
            if (skippable(errno)) {
                return; // an unreadable directory is skipped
            }
            failUnreadable(errno);
        }
        source_ = std::make_unique<DirectoryChain>(std::move(source), sourceId);
        if (destinationTop.valid()) {
            adoptDestinationTop(destinationTop.get());
        } else {
            openDestinationTop();
        }
        if (destination_ && destinationId_ == sourceId) {
            return; // every target is its own entry
        }
        levels_.push_back(Level{std::move(entries), 0, shown_.size()});
        while (!levels_.empty()) {
            Level& level = levels_.back();
            if (level.next == level.entries.size()) {
                leaveLevel();
                continue;
            }
            const Entry entry = level.entries[level.next++];
            copyEntry(entry);
        }
    }

private:
    void openDestinationTop() {
        String name;
        if (!detail::toSystemName(destinationPath_, name)) {
            failAt(exception::InvalidArgument(), lines::kCopyTreeArgument);
        }
        holdDestinationTop(UniqueDescriptor(
            retryOnInterrupt([&] { return ::open(name.data(), kDirectoryFlags); })));
    }

    // The destination directory just made, held by `made`: opened for reading through that
    // descriptor, never by its path again.
    void adoptDestinationTop(int made) {
        holdDestinationTop(UniqueDescriptor(openAt(made, ".", kDirectoryFlags)));
    }

    void holdDestinationTop(UniqueDescriptor top) {
        if (!top.valid() || !idOfDescriptor(top.get(), destinationId_)) {
            // Made, if at all, with the first subdirectory; a file copied first fails.
            destinationError_ = errno;
            return;
        }
        // Taken once: a link in the source that leads to one of them would copy the
        // destination into itself.
        destinationAncestors_ = ancestorsOf(top.get());
        destination_ = std::make_unique<DirectoryChain>(std::move(top), destinationId_);
    }

    // The destination that was missing is made with its first subdirectory, which entering
    // it makes.
    void makeDestinationTop() {
        WString top = destinationPath_;
        ensureTrailingSeparator(top);
        adoptDestinationTop(detail::createDirectories(top, nullptr).get());
        if (!destination_) {
            detail::failOpening(destinationError_);
        }
    }

    void leaveLevel() {
        const std::size_t above = levels_.back().shownLength;
        levels_.pop_back();
        if (levels_.empty()) {
            return;
        }
        if (!source_->leave() || !destination_->leave()) {
            failUnreadable(errno);
        }
        shown_.resize(above);
    }

    void copyEntry(const Entry& entry) {
        const int source = source_->fd();
        const char* name = entry.name.c_str();
        bool directory = entry.type == DT_DIR;
        if (!directory && entry.type != DT_REG) {
            // Links in the source are followed: a dangling or looping one is a file whose copy
            // fails.
            struct stat status {};
            if (statusAt(source, name, 0, status)) {
                if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) {
                    return; // a FIFO, device or socket, which is never opened
                }
                directory = S_ISDIR(status.st_mode);
            }
        }
        if (!destination_) {
            if (!directory) {
                detail::failOpening(destinationError_);
            }
            makeDestinationTop();
        }
        if (directory) {
            enterDirectory(entry.name);
        } else {
            copyFileEntry(name);
        }
    }

    // Only a regular file is copied: a FIFO, device or socket is never opened (a FIFO would
    // hold the copy for ever, a device like /dev/zero fill the disk, some devices act on being
    // opened) and is left out, as what cannot be read is. copyEntry leaves out what it saw to
    // be one; what became one since is found open, and not read.
    void copyFileEntry(const char* name) {
        const UniqueDescriptor from = openSourceFile(source_->fd(), name);
        if (!from.valid() && errno == ENXIO) {
            return; // a socket, or a device without its driver
        }
        struct stat status {};
        if (!from.valid() || ::fstat(from.get(), &status) != 0) {
            detail::failOpening(errno);
        }
        if (!S_ISREG(status.st_mode)) {
            return;
        }
        detail::DurableDescriptor to(openTarget(destination_->fd(), name));
        if (!to.valid()) {
            detail::failOpening(errno);
        }
        detail::copyContents(from.get(), to.get(), status.st_size);
        detail::closeWritten(to);
    }

    // The directory `name` of the destination's current one, made when missing; a link in its
    // place is replaced.
    [[nodiscard]] UniqueDescriptor destinationDirectory(const std::string& name) {
        const int parent = destination_->fd();
        for (bool replaced = false;; replaced = true) {
            UniqueDescriptor made(
                detail::createAt(parent, name.c_str(), detail::NewEntry::directory,
                                 detail::kDefaultDirectoryMode, detail::Mode::masked));
            if (made.valid()) {
                return made;
            }
            if (errno == EEXIST) {
                made = UniqueDescriptor(openAt(parent, name.c_str(), kOwnDirectoryFlags));
                if (made.valid()) {
                    return made;
                }
            }
            const int code = errno;
            struct stat status {};
            if (replaced || (code != ELOOP && code != ENOTDIR) ||
                !statusAt(parent, name.c_str(), AT_SYMLINK_NOFOLLOW, status)) {
                detail::failDirectoryCreation(code, shownPath(shown_, name));
            }
            if (!S_ISLNK(status.st_mode)) {
                detail::failDirectoryCreation(EEXIST, shownPath(shown_, name));
            }
            if (unlinkAt(parent, name.c_str(), 0) != 0) {
                failWithErrnoAt(lines::kUnlink);
            }
        }
    }

    void enterDirectory(const std::string& name) {
        UniqueDescriptor from(openAt(source_->fd(), name.c_str(), kOwnDirectoryFlags));
        bool throughLink = false;
        if (!from.valid() && (errno == ELOOP || errno == ENOTDIR)) {
            from = UniqueDescriptor(openAt(source_->fd(), name.c_str(), kDirectoryFlags));
            throughLink = true;
        }
        if (!from.valid() && !skippable(errno)) {
            failUnreadable(errno);
        }
        FileId fromId;
        if (from.valid() && !idOfDescriptor(from.get(), fromId)) {
            failUnreadable(errno);
        }
        // A link leading back to a directory being copied, or to one that holds the
        // destination, would repeat the tree without end. So would any directory of the
        // destination being written met in the source: one that another process moved into
        // the source after the copy began, which no check made beforehand can see.
        if (from.valid() && (destination_->holds(fromId) ||
                             (throughLink && (source_->holds(fromId) ||
                                              destinationAncestors_.count(fromId) != 0)))) {
            failAt(exception::InvalidArgument(), lines::kCopyTreeArgument);
        }
        UniqueDescriptor to = destinationDirectory(name);
        FileId toId;
        if (!idOfDescriptor(to.get(), toId)) {
            failUnreadable(errno);
        }
        Level level;
        if (!from.valid() || toId == fromId) {
            return; // unreadable, or the same directory: nothing to copy
        }
        if (!listEntries(from.get(), Listing::visible, level.entries)) {
            if (skippable(errno)) {
                return;
            }
            failUnreadable(errno);
        }
        level.shownLength = shown_.size();
        shown_.append("/").append(name);
        source_->enter(std::move(from), fromId, name, throughLink);
        destination_->enter(std::move(to), toId, name, false);
        levels_.push_back(std::move(level));
    }

    WString destinationPath_;
    std::string shown_;
    std::unique_ptr<DirectoryChain> source_;
    std::unique_ptr<DirectoryChain> destination_;
    FileId destinationId_;
    std::set<FileId, FileIdOrder> destinationAncestors_;
    int destinationError_ = 0;
    std::vector<Level> levels_;
};

// The parent of the tree being removed, open, and the tree's name in it: the path is
// converted once, and every later step goes through the parent's descriptor.
struct TreeTop {
    UniqueDescriptor parent;
    String name;
};

[[nodiscard]] TreeTop topOf(const String& path) {
    std::uint32_t cut = path.size();
    while (cut > 0 && path[cut - 1] != '/') {
        --cut;
    }
    const String parentName = cut <= 1 ? String("/") : String(path.data(), cut - 1);
    TreeTop top{UniqueDescriptor(retryOnInterrupt(
                    [&] { return ::open(parentName.data(), O_PATH | O_DIRECTORY | O_CLOEXEC); })),
                String(path.data() + cut, path.size() - cut)};
    if (!top.parent.valid()) {
        failAt(exception::NonexistentException(), lines::kTreeMissing);
    }
    return top;
}

} // namespace

void removeDirectoryTree(const wchar_t* path) {
    String given;
    if (path == nullptr || !isSeparator(path[0]) || !detail::toSystemName(WString(path), given)) {
        failAt(exception::NonexistentException(), lines::kTreeMissing);
    }
    const String unmarked = detail::withoutTrailingSeparators(given);
    const TreeTop top = topOf(unmarked);
    const char* name = top.name.data();
    // A final "." or ".." names what a link leads to, or its parent, instead of the link; the
    // root has no parent to be removed from.
    if (top.name.isEmpty() || top.name.compare(".") == 0 || top.name.compare("..") == 0) {
        if (!hasFileType(given.data(), Follow::yes, S_IFDIR)) {
            failAt(exception::NonexistentException(), lines::kTreeMissing);
        }
        failAt(exception::InvalidArgument(), lines::kTreeArgument);
    }
    struct stat status {};
    if (!statusAt(top.parent.get(), name, AT_SYMLINK_NOFOLLOW, status)) {
        failAt(exception::NonexistentException(), lines::kTreeMissing);
    }
    if (S_ISLNK(status.st_mode)) {
        // A link is removed, never followed; but only one to a directory is a tree.
        struct stat target {};
        if (!statusAt(top.parent.get(), name, 0, target) || !S_ISDIR(target.st_mode)) {
            failAt(exception::NonexistentException(), lines::kTreeMissing);
        }
        if (unlinkAt(top.parent.get(), name, 0) != 0) {
            failWithErrnoAt(lines::kUnlink);
        }
        return;
    }
    if (!S_ISDIR(status.st_mode)) {
        failAt(exception::NonexistentException(), lines::kTreeMissing);
    }
    UniqueDescriptor tree(openAt(top.parent.get(), name, kOwnDirectoryFlags));
    FileId id;
    if (!tree.valid() || !idOfDescriptor(tree.get(), id)) {
        failUnreadable(errno);
    }
    removeContents(std::move(tree), id, unmarked);
    // The emptied directory is removed only while its name still holds it: another process
    // may have put another directory there meanwhile.
    struct stat emptied {};
    if (!statusAt(top.parent.get(), name, AT_SYMLINK_NOFOLLOW, emptied) ||
        detail::idOf(emptied) != id || unlinkAt(top.parent.get(), name, AT_REMOVEDIR) != 0) {
        failAt(exception::AccessDenied(WString(unmarked)), lines::kRmdir);
    }
}

void copyDirectory(const WString& source, const WString& destination) {
    const String sourceName = detail::absoluteNameOrFail(source, lines::kCopyTreeArgument);
    const String destinationName =
        detail::absoluteNameOrFail(destination, lines::kCopyTreeArgument);
    UniqueDescriptor top(
        retryOnInterrupt([&] { return ::open(sourceName.data(), kDirectoryFlags); }));
    const int openError = top.valid() ? 0 : errno;
    struct stat status {};
    const bool found = top.valid() ? ::fstat(top.get(), &status) == 0
                                   : detail::statName(sourceName.data(), Follow::yes, status);
    if (!found || !S_ISDIR(status.st_mode)) {
        failAt(exception::NonexistentException(), lines::kCopyTreeMissing);
    }
    if (!top.valid() && !skippable(openError)) {
        failUnreadable(openError);
    }
    const FileId sourceId = detail::idOf(status);
    switch (placementOf(destinationName, sourceId)) {
    case Placement::same:
        return;
    case Placement::inside:
        failAt(exception::InvalidArgument(), lines::kCopyTreeArgument);
    case Placement::outside:
        break;
    }
    // Made now only when its path ends in "/"; then what createDirectories returns is it.
    UniqueDescriptor made;
    if (!hasFileType(destinationName.data(), Follow::yes, S_IFDIR)) {
        made = detail::createDirectories(destination, nullptr);
        if (!isSeparator(destination[destination.size() - 1])) {
            made = UniqueDescriptor();
        }
    }
    if (!top.valid()) {
        return; // an unreadable directory is skipped
    }
    const WString unmarked = detail::withoutTrailingSeparators(destination);
    String shown;
    static_cast<void>(detail::toSystemName(unmarked, shown));
    TreeCopy(destination, std::string(shown.data(), shown.size()))
        .run(std::move(top), sourceId, std::move(made));
}

} // namespace vyn::qor::osdep
