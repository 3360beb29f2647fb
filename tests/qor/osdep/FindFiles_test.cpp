#include "qor/osdep/FindFiles.h"

#include "qor/detail/AllocationFaultHook.h"
#include "qor/osdep/path.h"
#include "tests/qor/CtypeLocale.h"
#include "tests/qor/osdep/FileSystemTestSupport.h"
#include "tests/support/LargeInodes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <vector>

namespace vyn::qor::osdep {
namespace {

using qor::testing::expectErrorAt;
using qor::testing::expectThrowAt;
using qor::testing::kFindFilesFile;
using qor::testing::runWithoutPrivileges;
using qor::testing::throwsAt;
using qor::testing::w;
using qor::testing::wideList;
using qor::testing::widen;
using qor::testing::WorkingDirectory;
using qor::testing::writeFile;
namespace fs = std::filesystem;
using perms = fs::perms;

constexpr std::uint32_t kHidden = FindFiles::findHidden;
constexpr std::uint32_t kDirectories = FindFiles::findDirectoriesOnly;
constexpr std::uint32_t kLinks = FindFiles::findResolveLinks;
constexpr std::uint32_t kDots = FindFiles::findAddDotEntries;

class FindFilesTest : public qor::testing::TemporaryDirectoryTest {
protected:
    // d/ holding a, .h, sub/ (with a file), .hd/ (hidden directory); x/ beside it.
    void SetUp() override {
        fs::create_directories(root_ / "d" / "sub");
        fs::create_directories(root_ / "d" / ".hd");
        fs::create_directories(root_ / "x");
        writeFile(root_ / "d" / "a", "a", perms::owner_all);
        writeFile(root_ / "d" / ".h", "h", perms::owner_all);
        writeFile(root_ / "d" / "sub" / "s", "s", perms::owner_all);
    }
    [[nodiscard]] std::wstring at(const std::string& name) const {
        return widen((root_ / name).string());
    }
    [[nodiscard]] std::vector<std::wstring> under(const std::vector<std::string>& names) const {
        std::vector<std::wstring> paths;
        for (const std::string& name : names) {
            paths.push_back(at(name));
        }
        return paths;
    }
    FindFiles finder_;
};

TEST_F(FindFilesTest, OptionsSelectWhatIsListed) {
    struct Case {
        const char* pattern;
        std::uint32_t options;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        {"d/*", 0, {"d/a", "d/sub"}},
        {"d/*", kHidden, {"d/.h", "d/.hd", "d/a", "d/sub"}},
        {"d/*", kDirectories, {"d/sub/"}},
        // "." and ".." are never listed, also when glob marks them as directories.
        {"d/*", kHidden | kDirectories, {"d/.hd/", "d/sub/"}},
        {"d/.*", kHidden | kDirectories, {"d/.hd/"}},
        {"d/*", kDots, {"d/a", "d/sub", "d/.", "d/.."}},
        {"d/*", kDirectories | kDots, {"d/sub/", "d/sub/.", "d/sub/.."}},
        // The dot entries belong to glob's first path, listed or not: with the marks, "d/../"
        // sorts before "d/./" and the rest.
        {"d/*", kHidden | kDirectories | kDots, {"d/.hd/", "d/sub/", "d/../.", "d/../.."}},
        {"d/*", kHidden | kDots, {"d/.h", "d/.hd", "d/a", "d/sub", "d/.", "d/.."}},
        {"d/.", 0, {}},
        {"d/.", kDots, {"d/.", "d/.."}},
        {"d/..", kDots, {"d/.", "d/.."}},
        {"d/.", kDirectories | kDots, {"d/./.", "d/./.."}},
        {"d/sub/.", kHidden | kDirectories | kDots, {"d/sub/./.", "d/sub/./.."}},
        {"d/?", 0, {"d/a"}},
        {"d/[ab]*", 0, {"d/a"}},
        {"*/s*", 0, {"d/sub"}},
        {"d/*/*", 0, {"d/sub/s"}},
        {"d/z*", 0, {}},
        {"d/z*", kDots, {}},
        {"missing/*", kHidden, {}},
        {"d/{a,sub}", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " options " + std::to_string(c.options));
        const WString pattern = w(at(c.pattern));
        EXPECT_EQ(wideList(finder_.find(pattern, c.options)), under(c.found));
        if (c.options == 0) {
            EXPECT_EQ(wideList(finder_.find(pattern)), under(c.found));
        }
    }
}

TEST_F(FindFilesTest, ResultHoldsExactlyTheMatches) {
    const WStringList found = finder_.find(w(at("d/*")), kHidden | kDots);
    EXPECT_EQ(found.size(), 6u);
    EXPECT_EQ(found.capacity(), found.size());
}

TEST_F(FindFilesTest, LinksAreListedByTheirTextWhenAsked) {
    fs::create_directory_symlink("sub", root_ / "d" / "ld");
    fs::create_directory_symlink("../x", root_ / "d" / "lx");
    fs::create_symlink(root_ / "d" / "a", root_ / "d" / "la");
    fs::create_symlink(root_ / "d" / "gone", root_ / "d" / "lg");
    struct Case {
        std::uint32_t options;
        std::vector<std::wstring> found;
    };
    const Case cases[] = {
        {0, under({"d/a", "d/la", "d/ld", "d/lg", "d/lx", "d/sub"})},
        {kLinks, {at("d/a"), at("d/a"), L"sub", at("d/gone"), L"../x", at("d/sub")}},
        {kDirectories, under({"d/ld/", "d/lx/", "d/sub/"})},
        // The relative texts are no directories for isDirectory and drop out.
        {kDirectories | kLinks, under({"d/sub/"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        EXPECT_EQ(wideList(finder_.find(w(at("d/*")), c.options)), c.found);
    }
}

TEST_F(FindFilesTest, RelativePatternsListRelativePathsAndNeverResolveLinks) {
    fs::create_symlink("a", root_ / "d" / "la");
    const WorkingDirectory inside(root_);
    EXPECT_EQ(wideList(finder_.find(WString(L"d/*"), kLinks)),
              (std::vector<std::wstring>{L"d/a", L"d/la", L"d/sub"}));
    // isDirectory answers false for every relative path, so only the dot entries remain.
    EXPECT_EQ(wideList(finder_.find(WString(L"d/*"), kDirectories | kDots)),
              (std::vector<std::wstring>{L"d/sub/.", L"d/sub/.."}));
}

TEST_F(FindFilesTest, EscapedGlobCharactersMatchThemselves) {
    fs::create_directory(root_ / "[ad]");
    writeFile(root_ / "[ad]" / "only", "x", perms::owner_all);
    struct Case {
        const char* path;
        const char* escaped;
    };
    const Case cases[] = {
        {"/t/[ab]/*?", "/t/\\[ab]/\\*\\?"}, {"a\\b", "a\\\\b"}, {"plain", "plain"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const String escaped = detail::escapeGlob(String(c.path));
        EXPECT_EQ(std::string(escaped.data(), escaped.size()), c.escaped);
        EXPECT_EQ(qor::testing::wide(detail::escapeGlob(w(widen(c.path)))), widen(c.escaped));
    }
    const WString pattern = joinPath(detail::escapeGlob(w(at("[ad]"))), WString(L"*"));
    EXPECT_EQ(wideList(finder_.find(pattern)), under({"[ad]/only"}));
    // Unescaped, the brackets are a set and the pattern lists d instead.
    EXPECT_EQ(wideList(finder_.find(joinPath(w(at("[ad]")), WString(L"*")))),
              under({"d/a", "d/sub"}));
}

// A file system that hands out 64-bit inode numbers (an overlay here) is listed like any other,
// also on the 32-bit target, where a directory entry or a status that cannot hold the number
// would make its files read as missing.
TEST_F(FindFilesTest, FilesWithLargeInodeNumbersAreFound) {
    fs::create_directory(root_ / "m");
    fs::create_directory(root_ / "scratch");
    const WString pattern = w(at("m/*"));
    const std::vector<std::wstring> all = under({"m/a", "m/sub"});
    const std::vector<std::wstring> directories = under({"m/sub/"});
    const qor::testing::LargeInodeRun run = qor::testing::runOnLargeInodes(
        root_ / "d", root_ / "m", root_ / "scratch", root_ / "m" / "a", [&] {
            return wideList(finder_.find(pattern)) == all &&
                   wideList(finder_.find(pattern, 0)) == all &&
                   wideList(finder_.find(pattern, kDirectories)) == directories &&
                   isDirectory(w(at("m/sub")).data());
        });
    if (!run.ran) {
        GTEST_SKIP() << run.skipped;
    }
    EXPECT_TRUE(run.passed);
}

// Under the "C" locale the byte 0xE9 names nothing a WString could hold exactly; listing it as
// "?" would hand callers another file's name.
TEST_F(FindFilesTest, NamesTheLocaleCannotRepresentAreNeverListedAltered) {
    writeFile(root_ / "d" / "caf\xe9", "x", perms::owner_all);
    writeFile(root_ / "d" / "caf?", "decoy", perms::owner_all);
    EXPECT_EQ(wideList(finder_.find(w(at("d/caf*")))), under({"d/caf?"}));
    expectErrorAt<PosixError>([&] { static_cast<void>(finder_.find(w(at("d/caf*")), 0)); }, 417,
                              EILSEQ, kFindFilesFile);
    expectThrowAt<exception::InvalidArgument>(
        [&] { static_cast<void>(finder_.find(w(at("d/caf\u00e9*")))); }, 417, kFindFilesFile);
}

// In a UTF-8 locale the same bytes are a name like any other, listed as its characters.
TEST_F(FindFilesTest, NamesOfTheLocalesCharacterSetAreListedAsTheirCharacters) {
    const qor::testing::CtypeLocale utf8("C.UTF-8");
    if (!utf8.active()) {
        GTEST_SKIP() << qor::testing::kNoUtf8Locale;
    }
    writeFile(root_ / "d" / "caf\xc3\xa9", "x", perms::owner_all);
    const std::vector<std::wstring> cafe = {at("d/") + L"caf\u00e9"};
    EXPECT_EQ(wideList(finder_.find(w(at("d/caf*")))), cafe);
    EXPECT_EQ(wideList(finder_.find(w(cafe[0]), 0)), cafe);
}

// Fails exactly the allocation numbered `failing` (from 0) while it lives.
class FailOneAllocation {
public:
    explicit FailOneAllocation(std::uint32_t failing) : previous_(setAllocationFaultHook(fail)) {
        countdown() = failing;
    }
    ~FailOneAllocation() { setAllocationFaultHook(previous_); }
    FailOneAllocation(const FailOneAllocation&) = delete;
    FailOneAllocation& operator=(const FailOneAllocation&) = delete;

private:
    static std::uint32_t& countdown() noexcept {
        static std::uint32_t remaining = 0;
        return remaining;
    }
    static bool fail(std::uint32_t) noexcept { return countdown()-- == 0; }
    AllocationFaultHook previous_;
};

// Every allocation of a search may fail; each failure must reach the caller as std::bad_alloc
// (a noexcept on the way would end the process instead).
TEST_F(FindFilesTest, EveryFailedAllocationIsReportedAsBadAlloc) {
    const WString pattern = w(at("d/*"));
    const std::uint32_t options = kHidden | kDirectories | kDots;
    const std::vector<std::wstring> expected = wideList(finder_.find(pattern, options));
    std::uint32_t failures = 0;
    for (std::uint32_t failing = 0; failing < 200; ++failing) {
        SCOPED_TRACE(failing);
        try {
            const FailOneAllocation fault(failing);
            const WStringList found = finder_.find(pattern, options);
            EXPECT_EQ(wideList(found), expected);
        } catch (const std::bad_alloc&) {
            ++failures;
        }
    }
    EXPECT_GT(failures, 0u);
}

TEST_F(FindFilesTest, UnreadableDirectoriesAreSkippedOrReported) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a child as uid 65534";
    }
    directory_.permitEveryone();
    fs::create_directories(root_ / "u" / "a");
    fs::create_directories(root_ / "u" / "b");
    writeFile(root_ / "u" / "a" / "f", "x", perms::all);
    writeFile(root_ / "u" / "b" / "f", "x", perms::all);
    fs::permissions(root_ / "u", perms::owner_all | perms::others_read | perms::others_exec);
    fs::permissions(root_ / "u" / "a", perms::owner_all | perms::others_read | perms::others_exec);
    fs::permissions(root_ / "u" / "b", perms::none);
    const WString pattern = w(at("u/*/*"));
    const std::vector<std::wstring> readable = under({"u/a/f"});
    EXPECT_TRUE(runWithoutPrivileges([&] { return wideList(finder_.find(pattern)) == readable; }));
    EXPECT_TRUE(runWithoutPrivileges([&] {
        return throwsAt<PosixError>([&] { static_cast<void>(finder_.find(pattern, 0)); }, 417,
                                    EACCES);
    }));
}

} // namespace
} // namespace vyn::qor::osdep
