// Feeds arbitrary wildcard patterns to FindFiles over a small fixed tree, made once in a fresh
// temporary directory and removed at exit. The first input byte holds the options and whether
// the pattern is relative (the root then being the working directory during the search); the
// other bytes (one a wide element) are the pattern below the tree's root. The tree lies a few
// levels below the temporary directory and patterns with more separators than that are
// skipped, so that no pattern can climb out of it, and no pattern can list much.
//
// Checked on every listing: "." and ".." are never matched, only appended by
// findAddDotEntries (then as the last two entries, of one directory); every other entry is a
// path below the root's name that exists, or under findResolveLinks the stored text of one of
// the tree's links; with findDirectoriesOnly each is a directory ending in "/"; without
// findHidden no hidden name is listed unless the pattern holds a ".", and adding findHidden
// loses no match; the listing is sorted; each listed path, escaped, is a pattern that finds
// exactly itself; and find(pattern) equals find(pattern, 0). A refusal must be InvalidArgument
// (417) for a pattern the locale cannot hold; PosixError (417) may only come from
// find(pattern, options), for a link loop, a name too long to open or one the locale cannot
// hold (which find(pattern) skips: no listed path names another file); and PosixError (1032 of
// "qor/osdep/path", EILSEQ) from readSymbolicLink under findResolveLinks.
#include "qor/Exception.h"
#include "qor/StringBase.h"
#include "qor/osdep/FindFiles.h"
#include "qor/osdep/OSException.h"
#include "qor/osdep/WStringList.h"
#include "qor/osdep/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace vyn::qor;
using namespace vyn::qor::osdep;
namespace fs = std::filesystem;

namespace {

constexpr std::int32_t kLineFind = 417;
constexpr std::int32_t kLineReadLink = 1032;
// The root lies this many levels below the temporary directory: a pattern of at most this
// many separators stays inside it, whatever its ".." (literal or matched) climb.
constexpr std::size_t kRootDepth = 4;
constexpr std::uint32_t kEveryOption = FindFiles::findHidden | FindFiles::findDirectoriesOnly |
                                       FindFiles::findResolveLinks | FindFiles::findAddDotEntries;
// The bit of the first byte after the options: the pattern is relative to the root.
constexpr std::uint8_t kRelativeSearch = 16;
constexpr std::size_t kEscapedChecks = 4;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::wstring text(const WString& s) {
    return std::wstring(s.data(), s.size());
}

// Each byte as the element of the same value, whatever the sign of char.
std::wstring widened(const std::string& narrow) {
    std::wstring wide;
    for (const char c : narrow) {
        wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
    }
    return wide;
}

bool startsWith(const std::wstring& s, const std::wstring& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::wstring& s, const std::wstring& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string narrowed(const std::wstring& wide) {
    return std::string(wide.begin(), wide.end());
}

std::wstring unmarked(const std::wstring& path) {
    const std::size_t last = path.find_last_not_of(L'/');
    return last == std::wstring::npos ? path : path.substr(0, last + 1);
}

bool exists(const std::wstring& path) {
    struct stat status {};
    return ::lstat(narrowed(unmarked(path)).c_str(), &status) == 0;
}

bool isLink(const std::wstring& path) {
    struct stat status {};
    return ::lstat(narrowed(unmarked(path)).c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

bool isDirectoryFollowing(const std::wstring& path) {
    struct stat status {};
    return ::stat(narrowed(path).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The fixed tree: files, hidden names, names holding wildcard characters, nested and empty
// directories, a name the process's "C" locale cannot hold, and links that are relative,
// absolute, dangling, looping and one whose text that locale cannot hold.
class Tree {
public:
    Tree() {
        std::string name = (fs::temp_directory_path() / "find-files-fuzz-XXXXXX").string();
        require(::mkdtemp(name.data()) != nullptr);
        top_ = name;
        fs::path root = top_;
        for (std::size_t level = 0; level < kRootDepth; ++level) {
            root /= "level";
        }
        root_ = root.string();
        rootWide_ = widened(root_);
        for (const char* directory : {"sub/deeper", ".hdir", "empty", "odd"}) {
            fs::create_directories(root / directory);
        }
        for (const char* file :
             {"a", "b.txt", ".hidden", "sub/x", "sub/.y", "sub/deeper/z", ".hdir/w", "star*", "q?",
              "br[ack", "back\\slash", "sp ace", "odd/plain", "odd/caf\xE9"}) {
            std::ofstream(root / file) << file;
        }
        addLink("link", "sub");
        addLink("abslink", (root / "a").string());
        addLink("dangling", "missing");
        addLink("loop", "loop");
        fs::create_directories(root / "links");
        addLink("links/fine", "../a");
        addLink("links/unheld", "caf\xE9");
    }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    ~Tree() {
        std::error_code ignored;
        fs::remove_all(top_, ignored);
    }

    [[nodiscard]] const std::wstring& root() const noexcept { return rootWide_; }
    [[nodiscard]] bool isLinkText(const std::wstring& s) const {
        return std::find(linkTexts_.begin(), linkTexts_.end(), s) != linkTexts_.end();
    }

private:
    void addLink(const char* name, const std::string& target) {
        fs::create_symlink(target, fs::path(root_) / name);
        linkTexts_.push_back(widened(target));
    }

    fs::path top_;
    std::string root_;
    std::wstring rootWide_;
    std::vector<std::wstring> linkTexts_;
};

const Tree& tree() {
    static const Tree instance;
    return instance;
}

std::vector<std::wstring> texts(const WStringList& list) {
    std::vector<std::wstring> out;
    for (const WString& s : list) {
        out.push_back(text(s));
    }
    return out;
}

bool representable(const std::wstring& pattern) {
    return std::all_of(pattern.begin(), pattern.end(), [](wchar_t c) {
        return c != L'\0' && static_cast<std::uint32_t>(c) < 0x80u;
    });
}

bool isDotName(const std::wstring& path) {
    const std::wstring name = unmarked(path).substr(unmarked(path).find_last_of(L'/') + 1);
    return name == L"." || name == L"..";
}

// One input's search: the pattern as FindFiles gets it, and what its listing depends on.
struct Search {
    std::wstring pattern;
    std::uint32_t options;
    // Taken from the root as the working directory; the listing is relative too.
    bool relative;
    bool dotInPattern;

    [[nodiscard]] bool has(std::uint32_t option) const { return (options & option) != 0; }
    // What every listed path begins with.
    [[nodiscard]] std::wstring prefix() const {
        return relative ? std::wstring() : tree().root() + L'/';
    }
};

// The two entries d/. and d/.. (or . and .. when d is empty), d the same for both.
void checkDotEntries(const std::vector<std::wstring>& found, const Search& search) {
    require(found.size() >= 2);
    const std::wstring& dot = found[found.size() - 2];
    require(endsWith(dot, L".") && found.back() == dot + L'.');
    const std::wstring directory = dot.substr(0, dot.size() - 1);
    require(directory.empty() ? search.relative : directory.back() == L'/');
    require(isDirectoryFollowing(dot));
}

void checkMatch(const std::wstring& path, const Search& search) {
    require(!isDotName(path));
    const bool resolved = search.has(FindFiles::findResolveLinks) && !search.relative;
    if (resolved && tree().isLinkText(path)) {
        // A relative link text is no directory for isDirectory.
        require(!search.has(FindFiles::findDirectoriesOnly) || path[0] == L'/');
        return;
    }
    require(startsWith(path, search.prefix()) && (path[0] == L'/') != search.relative);
    require(exists(path));
    require(!resolved || !isLink(path));
    if (search.has(FindFiles::findDirectoriesOnly)) {
        // isDirectory answers false for every relative path.
        require(!search.relative && path.back() == L'/' && isDirectoryFollowing(path));
    }
    if (!search.has(FindFiles::findHidden) && !search.dotInPattern) {
        const std::wstring below = L'/' + path.substr(search.prefix().size());
        require(below.find(L"/.") == std::wstring::npos);
    }
}

// A listed path, with its wildcard characters escaped, names itself alone. Only the trailing
// separators may differ: glob gives a pattern ending in "//" back as it came when a wildcard
// matched before them, but with one "/" when the name was literal.
void checkEscapedFindsItself(const std::wstring& path) {
    const WString escaped =
        osdep::detail::escapeGlob(WString(path.data(), static_cast<std::uint32_t>(path.size())));
    const std::vector<std::wstring> found = texts(FindFiles().find(escaped));
    require(found.size() == 1 && unmarked(found[0]) == unmarked(path));
}

void checkListing(const std::vector<std::wstring>& found, const Search& search) {
    std::size_t matches = found.size();
    if (search.has(FindFiles::findAddDotEntries) && !found.empty()) {
        checkDotEntries(found, search);
        matches -= 2;
    }
    std::size_t escapedChecks = 0;
    for (std::size_t i = 0; i < matches; ++i) {
        checkMatch(found[i], search);
        if (!search.has(FindFiles::findResolveLinks) || search.relative) {
            require(i == 0 || found[i - 1] <= found[i]);
            if (escapedChecks < kEscapedChecks) {
                checkEscapedFindsItself(found[i]);
                ++escapedChecks;
            }
        }
    }
}

// The listing without the two entries findAddDotEntries appends.
std::vector<std::wstring> matchesOf(std::vector<std::wstring> found, std::uint32_t options) {
    if ((options & FindFiles::findAddDotEntries) != 0 && !found.empty()) {
        found.resize(found.size() - 2);
    }
    return found;
}

template <class Find>
bool listed(Find&& find, std::vector<std::wstring>& found, const Search& search,
            bool optionsGiven) {
    try {
        found = texts(find());
        return true;
    } catch (const exception::InvalidArgument& e) {
        require(e.line() == kLineFind && !representable(search.pattern));
    } catch (const PosixError& e) {
        const std::int32_t error = e.osErrorCode();
        require(optionsGiven);
        if (std::strcmp(e.file(), "qor/osdep/path") == 0) {
            // readSymbolicLink, for a link text the locale cannot hold.
            require(search.has(FindFiles::findResolveLinks) && !search.relative &&
                    e.line() == kLineReadLink && error == EILSEQ);
        } else {
            require(std::strcmp(e.file(), "qor/osdep/FindFiles") == 0 && e.line() == kLineFind &&
                    (error == ELOOP || error == ENAMETOOLONG || error == EILSEQ));
        }
    }
    return false;
}

// Makes the root the working directory for a relative search, and goes back before libFuzzer,
// which names its own files relative to the one it started in, carries on.
class WorkingDirectory {
public:
    explicit WorkingDirectory(bool enterRoot)
        : previous_(enterRoot ? ::open(".", O_RDONLY | O_DIRECTORY) : -1) {
        require(!enterRoot || (previous_ != -1 && ::chdir(narrowed(tree().root()).c_str()) == 0));
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;
    ~WorkingDirectory() {
        if (previous_ != -1) {
            require(::fchdir(previous_) == 0);
            ::close(previous_);
        }
    }

private:
    int previous_;
};

void checkSearch(const Search& search) {
    const WString wide(search.pattern.data(), static_cast<std::uint32_t>(search.pattern.size()));
    const FindFiles finder;
    std::vector<std::wstring> found;
    const bool withOptions =
        listed([&] { return finder.find(wide, search.options); }, found, search, true);
    if (withOptions) {
        checkListing(found, search);
    }
    std::vector<std::wstring> withHidden;
    if (withOptions && !search.has(FindFiles::findHidden) &&
        listed([&] { return finder.find(wide, search.options | FindFiles::findHidden); },
               withHidden, search, true)) {
        // Letting wildcards match a leading "." only adds matches.
        const std::vector<std::wstring> more = matchesOf(withHidden, search.options);
        for (const std::wstring& path : matchesOf(found, search.options)) {
            require(std::find(more.begin(), more.end(), path) != more.end());
        }
    }
    if (search.options == 0) {
        std::vector<std::wstring> plain;
        if (listed([&] { return finder.find(wide); }, plain, search, false)) {
            require(!withOptions || plain == found);
            checkListing(plain, search);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::wstring below;
    for (std::size_t i = 1; i < size; ++i) {
        below += static_cast<wchar_t>(data[i]);
    }
    const bool relative = (data[0] & kRelativeSearch) != 0;
    if (static_cast<std::size_t>(std::count(below.begin(), below.end(), L'/')) >= kRootDepth ||
        (relative && (startsWith(below, L"/") || startsWith(below, L"\\/")))) {
        // More separators could climb out of the tree; a relative pattern that begins with a
        // separator, escaped or not, would search from the file system's root.
        return 0;
    }
    const Search search{relative ? below : tree().root() + L'/' + below, data[0] & kEveryOption,
                        relative, below.find(L'.') != std::wstring::npos};
    const WorkingDirectory inRoot(relative);
    checkSearch(search);
    return 0;
}
