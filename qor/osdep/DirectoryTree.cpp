// Directory trees: removing one and copying one. Below the top directory, which is reached by
// its path once, everything goes through directory descriptors (openat with O_NOFOLLOW,
// getdents64, unlinkat, mkdirat, fstatat), so that another process that swaps a directory of the
// tree for a symbolic link meanwhile can never lead the walk out of the tree: a link met is
// removed or replaced, never entered or written through, and no path below the top is resolved
// again. The cost is a few calls per entry whatever the depth, and a bounded number of
// descriptors is open at any time, so trees deeper than any path the system takes are walked
// too. Entries are taken in the order file finding lists them (glob's: strcoll of the names).
// EINTR is repeated everywhere.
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

using detail::absoluteNameOrFail;
using detail::failAt;
using detail::failWithErrnoAt;
using detail::FileId;
using detail::Follow;
using detail::FreeDeleter;
using detail::hasFileType;

constexpr std::int32_t kLineRmdir = 635;
constexpr std::int32_t kLineTreeMissing = 1079;
constexpr std::int32_t kLineTreeArgument = 1091;
constexpr std::int32_t kLineUnlink = 1221;
constexpr std::int32_t kLineCopyTreeArgument = 1300;
constexpr std::int32_t kLineCopyTreeMissing = 1303;

// A directory that cannot be opened or listed fails as file finding does.
constexpr char kFindFilesFile[] = "qor/osdep/FindFiles";
constexpr std::int32_t kLineFindFiles = 417;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// A directory of the tree itself: a link in its place is refused (ELOOP or ENOTDIR).
constexpr int kOwnDirectoryFlags = kDirectoryFlags | O_NOFOLLOW;
constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

[[noreturn]] void failUnreadable(int code) {
    detail::failWithCodeAt(code, kLineFindFiles, kFindFilesFile);
}

[[nodiscard]] int openAt(int directory, const char* name, int flags) noexcept {
    return retryOnInterrupt([&] { return ::openat(directory, name, flags); });
}

[[nodiscard]] int unlinkAt(int directory, const char* name, int flags) noexcept {
    return retryOnInterrupt([&] { return ::unlinkat(directory, name, flags); });
}

[[nodiscard]] bool statusAt(int directory, const char* name, int flags,
                            struct stat& status) noexcept {
    return retryOnInterrupt([&] { return ::fstatat(directory, name, &status, flags); }) == 0;
}

[[nodiscard]] bool idOfDescriptor(int fd, FileId& id) noexcept {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return false;
    }
    id = detail::idOf(status);
    return true;
}

// True for "." or "..".
[[nodiscard]] bool isDotName(const char* name) noexcept {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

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
// identity. Only the deepest kHeld are kept open, so a tree of any depth needs a bounded
// number of descriptors. One that was let go is opened again through ".." of the directory
// below it, and taken only when it is still the same directory: a tree moved meanwhile ends
// the walk instead of leading it elsewhere.
class DirectoryChain {
public:
    DirectoryChain(UniqueDescriptor top, FileId id) {
        levels_.push_back(Level{std::move(top), id, false});
        ids_.insert(id);
    }

    [[nodiscard]] int fd() const noexcept { return levels_.back().fd.get(); }

    // `reachableByDots`: ".." of `child` is the current directory (a subdirectory entered
    // itself, not through a link).
    void enter(UniqueDescriptor child, FileId id, bool reachableByDots) {
        levels_.push_back(Level{std::move(child), id, reachableByDots});
        ids_.insert(id);
        if (levels_.size() > kHeld) {
            const std::size_t letGo = levels_.size() - 1 - kHeld;
            if (levels_[letGo + 1].reachableByDots) {
                levels_[letGo].fd.reset();
            }
        }
    }

    // Back to the directory above the deepest; false, with errno, when it cannot be had again.
    [[nodiscard]] bool leave() noexcept {
        const Level below = std::move(levels_.back());
        levels_.pop_back();
        ids_.erase(ids_.find(below.id));
        Level& above = levels_.back();
        if (above.fd.valid()) {
            return true;
        }
        UniqueDescriptor parent(openAt(below.fd.get(), "..", kDirectoryFlags));
        FileId id;
        if (!parent.valid() || !idOfDescriptor(parent.get(), id)) {
            return false;
        }
        if (id != above.id) {
            errno = ENOENT;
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
        bool reachableByDots;
    };
    struct Earlier {
        [[nodiscard]] bool operator()(const FileId& a, const FileId& b) const noexcept {
            return a.device != b.device ? a.device < b.device : a.inode < b.inode;
        }
    };
    static constexpr std::size_t kHeld = 32;
    std::vector<Level> levels_;
    // The identities of levels_, as many times as they occur there.
    std::multiset<FileId, Earlier> ids_;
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
            failWithErrnoAt(kLineUnlink);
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
    chain.enter(std::move(child), id, true);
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
            failWithErrnoAt(kLineUnlink);
        }
        return;
    }
    failAt(exception::AccessDenied(WString(shown.c_str())), kLineRmdir);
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
                detail::failWithCodeAt(code, kLineUnlink);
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

// True when the directory `fd` is `ancestor` or lies inside it: one of the directories met
// climbing by ".." (resolved by the kernel, after links) up to the root is it. Descriptors
// only, so no depth is too deep.
[[nodiscard]] bool liesWithin(UniqueDescriptor fd, const FileId& ancestor) noexcept {
    FileId id;
    if (!fd.valid() || !idOfDescriptor(fd.get(), id)) {
        return false;
    }
    for (;;) {
        if (id == ancestor) {
            return true;
        }
        UniqueDescriptor parent(openAt(fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        FileId parentId;
        if (!parent.valid() || !idOfDescriptor(parent.get(), parentId) || parentId == id) {
            return false;
        }
        fd = std::move(parent);
        id = parentId;
    }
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
    return liesWithin(std::move(fd), source) ? Placement::inside : Placement::outside;
}

// One copyDirectory: the source and destination walked side by side.
class TreeCopy {
public:
    TreeCopy(const WString& destination, std::string shown)
        : destinationPath_(destination), shown_(std::move(shown)) {}

    void run(UniqueDescriptor source, FileId sourceId) {
        std::vector<Entry> entries;
        if (!listEntries(source.get(), Listing::visible, entries)) {
            return; // an unreadable directory is skipped
        }
        source_ = std::make_unique<DirectoryChain>(std::move(source), sourceId);
        openDestinationTop();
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
            failAt(exception::InvalidArgument(), kLineCopyTreeArgument);
        }
        UniqueDescriptor top(
            retryOnInterrupt([&] { return ::open(name.data(), kDirectoryFlags); }));
        if (!top.valid() || !idOfDescriptor(top.get(), destinationId_)) {
            // Made, if at all, with the first subdirectory; a file copied first fails.
            destinationError_ = errno;
            return;
        }
        destination_ = std::make_unique<DirectoryChain>(std::move(top), destinationId_);
    }

    // The destination that was missing is made with the path of its first subdirectory.
    void makeDestinationTop(const std::string& name) {
        WString sub = joinPath(destinationPath_, WString(name.c_str()));
        ensureTrailingSeparator(sub);
        detail::createDirectories(sub, nullptr);
        openDestinationTop();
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
            directory = statusAt(source, name, 0, status) && S_ISDIR(status.st_mode);
        }
        if (!destination_) {
            if (!directory) {
                detail::failOpening(destinationError_);
            }
            makeDestinationTop(entry.name);
        }
        if (directory) {
            enterDirectory(entry.name);
        } else {
            copyFileEntry(name);
        }
    }

    void copyFileEntry(const char* name) {
        const UniqueDescriptor from(openAt(source_->fd(), name, O_RDONLY | O_CLOEXEC));
        if (!from.valid()) {
            detail::failOpening(errno);
        }
        struct stat status {};
        const bool known = ::fstat(from.get(), &status) == 0;
        const int destination = destination_->fd();
        int fd = retryOnInterrupt(
            [&] { return ::openat(destination, name, kNewFileFlags, detail::kCreatedFileMode); });
        if (fd < 0 && errno == EEXIST) {
            // What stood there goes first, so that nothing is written through a link or into a
            // file another name shares.
            if (unlinkAt(destination, name, 0) != 0) {
                if (errno == EISDIR) {
                    detail::failOpening(EISDIR);
                }
                failWithErrnoAt(kLineUnlink);
            }
            fd = retryOnInterrupt([&] {
                return ::openat(destination, name, kNewFileFlags, detail::kCreatedFileMode);
            });
        }
        const detail::DurableDescriptor to(fd);
        if (!to.valid()) {
            detail::failOpening(errno);
        }
        detail::copyContents(from.get(), to.get(), known ? status.st_size : -1);
    }

    // The directory `name` of the destination's current one, made when missing; a link in its
    // place is replaced.
    [[nodiscard]] UniqueDescriptor destinationDirectory(const std::string& name) {
        const int parent = destination_->fd();
        for (bool replaced = false;; replaced = true) {
            if (retryOnInterrupt([&] {
                    return ::mkdirat(parent, name.c_str(), detail::kDefaultDirectoryMode);
                }) != 0 &&
                errno != EEXIST) {
                detail::failDirectoryCreation(errno, shownPath(shown_, name));
            }
            UniqueDescriptor made(openAt(parent, name.c_str(), kOwnDirectoryFlags));
            if (made.valid()) {
                return made;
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
                failWithErrnoAt(kLineUnlink);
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
        FileId fromId;
        const bool readable = from.valid() && idOfDescriptor(from.get(), fromId);
        // A link leading back to a directory being copied, or to one that holds the
        // destination, would repeat the tree without end. So would any directory of the
        // destination being written met in the source: one that another process moved into
        // the source after the copy began, which no check made beforehand can see.
        if (readable &&
            (destination_->holds(fromId) ||
             (throughLink &&
              (source_->holds(fromId) ||
               liesWithin(UniqueDescriptor(openAt(destination_->fd(), ".", O_PATH | O_CLOEXEC)),
                          fromId))))) {
            failAt(exception::InvalidArgument(), kLineCopyTreeArgument);
        }
        UniqueDescriptor to = destinationDirectory(name);
        FileId toId;
        Level level;
        if (!readable || !idOfDescriptor(to.get(), toId) || toId == fromId ||
            !listEntries(from.get(), Listing::visible, level.entries)) {
            return; // unreadable, or the same directory: nothing to copy
        }
        level.shownLength = shown_.size();
        shown_.append("/").append(name);
        source_->enter(std::move(from), fromId, !throughLink);
        destination_->enter(std::move(to), toId, true);
        levels_.push_back(std::move(level));
    }

    WString destinationPath_;
    std::string shown_;
    std::unique_ptr<DirectoryChain> source_;
    std::unique_ptr<DirectoryChain> destination_;
    FileId destinationId_;
    int destinationError_ = 0;
    std::vector<Level> levels_;
};

} // namespace

void removeDirectoryTree(const wchar_t* path) {
    const WString directory(path);
    if (detail::removedAsLink(directory, kLineTreeMissing)) {
        return;
    }
    // A final "." or ".." names what a link leads to, or its parent, instead of the link.
    const WString unmarked = detail::withoutTrailingSeparators(directory);
    const WString last = filePart(unmarked);
    if (last.compare(L".") == 0 || last.compare(L"..") == 0) {
        failAt(exception::InvalidArgument(), kLineTreeArgument);
    }
    const String name = absoluteNameOrFail(unmarked, kLineTreeArgument);
    UniqueDescriptor top(retryOnInterrupt([&] { return ::open(name.data(), kOwnDirectoryFlags); }));
    FileId id;
    if (!top.valid() || !idOfDescriptor(top.get(), id)) {
        failUnreadable(errno);
    }
    removeContents(std::move(top), id, name);
    detail::rmdirOrFail(name.data(), WString(name));
}

void copyDirectory(const WString& source, const WString& destination) {
    const String sourceName = absoluteNameOrFail(source, kLineCopyTreeArgument);
    const String destinationName = absoluteNameOrFail(destination, kLineCopyTreeArgument);
    struct stat status {};
    if (!detail::statName(sourceName.data(), Follow::yes, status) || !S_ISDIR(status.st_mode)) {
        failAt(exception::NonexistentException(), kLineCopyTreeMissing);
    }
    const FileId sourceId = detail::idOf(status);
    switch (placementOf(destinationName, sourceId)) {
    case Placement::same:
        return;
    case Placement::inside:
        failAt(exception::InvalidArgument(), kLineCopyTreeArgument);
    case Placement::outside:
        break;
    }
    if (!hasFileType(destinationName.data(), Follow::yes, S_IFDIR)) {
        detail::createDirectories(destination, nullptr);
    }
    UniqueDescriptor top(
        retryOnInterrupt([&] { return ::open(sourceName.data(), kDirectoryFlags); }));
    FileId id;
    if (!top.valid() || !idOfDescriptor(top.get(), id)) {
        return; // an unreadable directory is skipped
    }
    const WString unmarked = detail::withoutTrailingSeparators(destination);
    String shown;
    static_cast<void>(detail::toSystemName(unmarked, shown));
    TreeCopy(destination, std::string(shown.data(), shown.size())).run(std::move(top), id);
}

} // namespace vyn::qor::osdep
