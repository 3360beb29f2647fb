#include "qor/DetailedException.h"
#include "qor/osdep/path.h"

#include "tests/qor/osdep/FileSystemTestSupport.h"
#include "tests/support/RaceHarness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace vyn::qor::osdep {
namespace {

using exception::AccessDenied;
using exception::FileAlreadyExists;
using exception::FileReadFailed;
using exception::FileWriteFailed;
using exception::InvalidArgument;
using exception::NonexistentException;
using exception::ObjectAlreadyExists;
using qor::testing::expectErrorAt;
using qor::testing::expectThrowAt;
using qor::testing::kBinaryFileFile;
using qor::testing::modeOf;
using qor::testing::readAll;
using qor::testing::runWithoutPrivileges;
using qor::testing::ScopedEnvironment;
using qor::testing::throwsAt;
using qor::testing::w;
using qor::testing::wide;
using qor::testing::widen;
using qor::testing::WorkingDirectory;
using qor::testing::wpath;
using qor::testing::writeFile;
using qor::testing::fs::perms;
namespace fs = std::filesystem;

// A character the "C" locale the tests run in cannot represent; a lenient conversion would
// make it "?", so tests keep a "?" entry ready to catch a name that reached a call altered.
constexpr wchar_t kUnrepresentable = L'\u00e9';

TEST(WStringListTest, GrowsToTwiceThePreviousCapacityPlusOne) {
    WStringList list;
    EXPECT_EQ(list.capacity(), 0u);
    EXPECT_EQ(list.begin(), nullptr);
    const std::uint32_t expected[] = {1, 3, 3, 7, 7, 7, 7, 15, 15};
    for (std::uint32_t i = 0; i < 9; ++i) {
        list.pushBack(w(std::to_wstring(i)));
        EXPECT_EQ(list.capacity(), expected[i]) << "after " << i + 1 << " appends";
    }
    ASSERT_EQ(list.size(), 9u);
    for (std::uint32_t i = 0; i < 9; ++i) {
        EXPECT_EQ(wide(list[i]), std::to_wstring(i));
    }
}

// An element built in place grows the list as pushBack does and keeps what was written into
// it while the list grows on; popBack takes it back without touching the storage.
TEST(WStringListTest, ElementsBuiltInPlaceGrowTheListAlike) {
    WStringList list;
    const std::uint32_t expected[] = {1, 3, 3, 7};
    for (std::uint32_t i = 0; i < 4; ++i) {
        WString& element = list.pushBackFilled(i + 1, L'x');
        element[0] = static_cast<wchar_t>(L'a' + i);
        EXPECT_EQ(list.capacity(), expected[i]);
    }
    EXPECT_EQ((qor::testing::wideList(list)),
              (std::vector<std::wstring>{L"a", L"bx", L"cxx", L"dxxx"}));
    list.popBack();
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(list.capacity(), 7u);
    EXPECT_EQ(wide(list[2]), L"cxx");
}

TEST(WStringListTest, AppendsItsOwnElementWhileGrowing) {
    WStringList list;
    list.pushBack(w(L"first"));
    list.pushBack(w(L"second"));
    list.pushBack(w(L"third"));
    ASSERT_EQ(list.size(), list.capacity());
    list.pushBack(list[0]);
    EXPECT_EQ((qor::testing::wideList(list)),
              (std::vector<std::wstring>{L"first", L"second", L"third", L"first"}));
}

TEST(WStringListTest, CopiesExactlyAndMovesWithoutCopying) {
    WStringList list;
    for (const wchar_t* text : {L"a", L"b", L"c", L"d"}) {
        list.pushBack(WString(text));
    }
    const WStringList copy(list);
    EXPECT_EQ(copy.capacity(), 4u);
    EXPECT_EQ(qor::testing::wideList(copy), qor::testing::wideList(list));
    const WString* storage = list.begin();
    WStringList moved(std::move(list));
    EXPECT_EQ(moved.begin(), storage);
    EXPECT_TRUE(list.isEmpty());
    WStringList assigned;
    assigned = copy;
    EXPECT_EQ(qor::testing::wideList(assigned), qor::testing::wideList(copy));
    // Moving into a list that holds elements releases them and takes the storage over.
    assigned = std::move(moved);
    EXPECT_EQ(assigned.begin(), storage);
    EXPECT_EQ(qor::testing::wideList(assigned), qor::testing::wideList(copy));
    EXPECT_TRUE(moved.isEmpty());
}

TEST(WStringListTest, ReserveMakesRoomWithoutLosingElements) {
    WStringList list;
    list.pushBack(WString(L"kept"));
    list.reserve(10);
    EXPECT_EQ(list.capacity(), 10u);
    const WString* storage = list.begin();
    for (std::uint32_t i = 1; i < 10; ++i) {
        list.pushBack(WString(L"more"));
    }
    EXPECT_EQ(list.begin(), storage);
    list.reserve(2);
    EXPECT_EQ(list.capacity(), 10u);
    EXPECT_EQ(wide(list[0]), L"kept");
    EXPECT_EQ(wide(list[9]), L"more");
}

TEST(WStringListTest, StorageBeyond32BitsIsRefusedBeforeAnythingChanges) {
    WStringList list;
    list.pushBack(WString(L"kept"));
    // 357913942 elements of 12 bytes (the 32-bit target's WString) no longer fit 32 bits.
    expectThrowAt<exception::OutOfRange>([&] { list.reserve(357913942); }, 163, "qor/SafeInteger");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.capacity(), 1u);
    EXPECT_EQ(wide(list[0]), L"kept");
}

TEST(NormalizePathTest, ResolvesDotsLexically) {
    struct Case {
        const wchar_t* path;
        const wchar_t* normalized;
    };
    const Case cases[] = {
        {L"/a/./b", L"/a/b"},
        {L"/a/b/../c/", L"/a/c/"},
        {L"/a/..", L"/"},
        {L"/.", L"/"},
        {L"/..", L""},
        {L"/a/../..", L""},
        {L"/a/.../b", L""},
        {L"/a//b.txt", L"/a//b.txt"},
        {L"/a//b", L"/a//b"},
        {L"a/./b", L""},
        {L"", L""},
        {L"/", L"/"},
        // Empty components collapse before ".." climbs: it climbs over "a", not over "".
        {L"/a//../b", L"/b"},
        {L"/a/b//../../c", L"/c"},
        {L"/a//./b", L"/a//b"},
        {L"/a/./", L"/a/"},
        {L"/a/b/.", L"/a/b"},
        {L"/a/..../b", L"/a/..../b"},
        {L"/a/.b/..c/", L"/a/.b/..c/"},
        {L"/a/b/c/../../..", L"/"},
        {L"/a/b/c/../../../..", L""},
        {L"/x/../.../", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(c.path)));
        EXPECT_EQ(wide(normalizePath(WString(c.path))), c.normalized);
    }
}

TEST(EnsureTrailingSeparatorTest, AppendsOneSeparatorOnly) {
    struct Case {
        const wchar_t* path;
        const wchar_t* result;
    };
    const Case cases[] = {{L"/a", L"/a/"}, {L"/a/", L"/a/"}, {L"a", L"a/"}, {L"/", L"/"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(c.path)));
        WString path(c.path);
        ensureTrailingSeparator(path);
        EXPECT_EQ(wide(path), c.result);
    }
    WString empty;
    expectThrowAt<InvalidArgument>([&] { ensureTrailingSeparator(empty); }, 593);
}

class FileSystemTest : public qor::testing::TemporaryDirectoryTest {
protected:
    [[nodiscard]] WString at(const std::string& name) const { return wpath(root_ / name); }
    [[nodiscard]] WString at(const std::wstring& name) const {
        return w(widen(root_.string()) + L"/" + name);
    }
    [[nodiscard]] std::wstring unrepresentable(const std::wstring& stem) const {
        return widen(root_.string()) + L"/" + stem + kUnrepresentable;
    }
    // "f" (contents, 0640), "d/", "lf" -> f, "ld" -> d, "dangling" -> missing, "loop" -> loop.
    void buildEntries() const {
        writeFile(root_ / "f", "contents",
                  perms::owner_read | perms::owner_write | perms::group_read);
        fs::create_directory(root_ / "d");
        fs::create_symlink(root_ / "f", root_ / "lf");
        fs::create_directory_symlink(root_ / "d", root_ / "ld");
        fs::create_symlink(root_ / "missing", root_ / "dangling");
        fs::create_symlink(root_ / "loop", root_ / "loop");
    }
};

TEST_F(FileSystemTest, IsRegularFileFollowsLinksAndKnowsMissingFiles) {
    buildEntries();
    struct Case {
        const char* name;
        bool regular;
    };
    const Case cases[] = {{"f", true},         {"lf", true},       {"d", false},
                          {"ld", false},       {"missing", false}, {"dangling", false},
                          {"d/missing", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isRegularFile(at(c.name)), c.regular);
    }
    expectErrorAt<PosixError>([&] { static_cast<void>(isRegularFile(at("f/x"))); }, 1170, ENOTDIR);
    expectErrorAt<PosixError>([&] { static_cast<void>(isRegularFile(at("loop"))); }, 1170, ELOOP);
    expectThrowAt<InvalidArgument>([] { static_cast<void>(isRegularFile(WString(L"f"))); }, 1124);
}

TEST_F(FileSystemTest, PathsTheLocaleCannotRepresentAreRefused) {
    writeFile(root_ / "?", "decoy", perms::owner_all);
    fs::create_directory(root_ / "?d");
    const WString file = w(unrepresentable(L""));
    const WString directory = w(unrepresentable(L"d"));
    // An embedded NUL would otherwise cut the name down to the decoy's.
    const WString cut = w(widen((root_ / "?").string()) + std::wstring(1, L'\0') + L"x");
    expectThrowAt<InvalidArgument>([&] { static_cast<void>(isRegularFile(file)); }, 1124);
    expectThrowAt<InvalidArgument>([&] { removeFile(file, false); }, 1188);
    expectThrowAt<InvalidArgument>([&] { removeFile(cut, false); }, 1188);
    removeFile(cut, true);
    expectThrowAt<InvalidArgument>([&] { createDirectoryPath((wide(directory) + L"/x/").c_str()); },
                                   728);
    expectThrowAt<NonexistentException>([&] { removeDirectory(directory.data()); }, 1061);
    expectThrowAt<InvalidArgument>([&] { createSymbolicLink(at("l"), file); }, 933);
    expectThrowAt<InvalidArgument>([&] { static_cast<void>(readSymbolicLink(file)); }, 1020);
    expectThrowAt<InvalidArgument>([&] { static_cast<void>(changeDirectory(directory)); }, 230);
    expectThrowAt<InvalidArgument>(
        [&] { static_cast<void>(makeTempFileName(WString(L"p\u00e9"), at(""))); }, 1449);
    expectThrowAt<InvalidArgument>(
        [&] { static_cast<void>(makeTempFileName(WString(L"p"), directory)); }, 1453);
    EXPECT_EQ(readAll(root_ / "?"), "decoy");
    EXPECT_TRUE(fs::is_directory(root_ / "?d"));
    EXPECT_FALSE(fs::exists(root_ / "?d" / "x"));
    EXPECT_FALSE(fs::exists(root_ / "l"));
}

TEST_F(FileSystemTest, RemoveFileRemovesFilesAndLinksOnly) {
    buildEntries();
    removeFile(at("lf"), false);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "lf")));
    EXPECT_EQ(readAll(root_ / "f"), "contents");
    removeFile(at("ld").data(), false);
    EXPECT_TRUE(fs::is_directory(root_ / "d"));
    removeFile(at("dangling"), false);
    removeFile(at("loop"), false);
    removeFile(at("f"), false);
    EXPECT_FALSE(fs::exists(root_ / "f"));
    expectErrorAt<PosixError>([&] { removeFile(at("f"), false); }, 1221, ENOENT);
    expectErrorAt<PosixError>([&] { removeFile(at("d"), false); }, 1221, EISDIR);
    removeFile(at("f"), true);
    removeFile(at("d"), true);
    EXPECT_TRUE(fs::is_directory(root_ / "d"));
    expectThrowAt<InvalidArgument>([] { removeFile(L"f", false); }, 1188);
    expectThrowAt<InvalidArgument>([] { removeFile(static_cast<const wchar_t*>(nullptr), false); },
                                   1188);
}

TEST_F(FileSystemTest, RemoveFileIgnoringErrorsLeavesRelativePathsAlone) {
    writeFile(root_ / "relative", "kept", perms::owner_all);
    const WorkingDirectory inside(root_);
    removeFile(L"relative", true);
    removeFile(WString(L"relative"), true);
    EXPECT_EQ(readAll(root_ / "relative"), "kept");
}

TEST_F(FileSystemTest, RemoveFileIsDeniedWithoutWritePermission) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a child as uid 65534";
    }
    directory_.permitEveryone();
    writeFile(root_ / "f", "x", perms::all);
    const WString file = at("f");
    EXPECT_TRUE(runWithoutPrivileges(
        [&] { return throwsAt<PosixError>([&] { removeFile(file, false); }, 1221, EACCES); }));
    EXPECT_TRUE(runWithoutPrivileges([&] {
        removeFile(file, true);
        return true;
    }));
    EXPECT_TRUE(fs::exists(root_ / "f"));
}

TEST_F(FileSystemTest, CreateDirectoryPathCreatesTheDirectoryPartOnly) {
    struct Case {
        const char* path;
        std::vector<const char*> created;
        std::vector<const char*> absent;
    };
    const Case cases[] = {
        {"a/b", {"a"}, {"a/b"}},
        {"c/d/", {"c", "c/d"}, {}},
        {"e//f///g", {"e", "e//f"}, {"e/f/g"}},
        {"a/b/", {"a/b"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        createDirectoryPath(wide(at(c.path)).c_str());
        for (const char* name : c.created) {
            EXPECT_TRUE(fs::is_directory(root_ / name)) << name;
            EXPECT_EQ(modeOf(root_ / name) & 0077, 0u) << name;
        }
        for (const char* name : c.absent) {
            EXPECT_FALSE(fs::exists(root_ / name)) << name;
        }
    }
    // Existing directories, also through a link, are skipped.
    fs::create_directory_symlink(root_ / "c", root_ / "lc");
    createDirectoryPath(wide(at("lc/d/")).c_str());
    createDirectoryPath(L"/");
}

TEST_F(FileSystemTest, CreateDirectoryPathFailures) {
    writeFile(root_ / "f", "x", perms::owner_all);
    expectThrowAt<ObjectAlreadyExists>([&] { createDirectoryPath(wide(at("f/x/")).c_str()); }, 608);
    expectThrowAt<ObjectAlreadyExists>([&] { createDirectoryPath(wide(at("f/")).c_str()); }, 608);
    expectThrowAt<InvalidArgument>([] { createDirectoryPath(L"a/b/"); }, 728);
    expectThrowAt<InvalidArgument>([] { createDirectoryPath(L"", 0700); }, 728);
    expectThrowAt<InvalidArgument>([] { createDirectoryPath(nullptr); }, 728);
}

// Sets the process umask for one scope.
class Umask {
public:
    explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
    ~Umask() { ::umask(saved_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t saved_;
};

TEST_F(FileSystemTest, GivenPermissionsAreNotMaskedByTheUmask) {
    const Umask mask(022);
    createDirectoryPath(wide(at("a/b/")).c_str(), 0775);
    EXPECT_EQ(modeOf(root_ / "a"), 0775u);
    EXPECT_EQ(modeOf(root_ / "a/b"), 0775u);
    createDirectoryPath(wide(at("c/")).c_str(), 01777);
    EXPECT_EQ(modeOf(root_ / "c"), 01777u);
    // Without permissions the umask applies to 0700.
    const Umask strict(0277);
    createDirectoryPath(wide(at("d/")).c_str());
    EXPECT_EQ(modeOf(root_ / "d"), 0500u);
}

TEST_F(FileSystemTest, DirectoryMadeAtADescriptorHasTheExactModeAndIsHandedBack) {
    const Umask mask(077);
    const int parent = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent, 0);
    const int made = makeDirectoryWithExactModeAt(parent, "d", 0750);
    ASSERT_GE(made, 0) << std::strerror(errno);
    EXPECT_EQ(modeOf(root_ / "d"), 0750u);
    // The descriptor is the new directory's: what is made through it lands inside.
    ASSERT_EQ(::mkdirat(made, "inner", 0700), 0);
    EXPECT_TRUE(fs::is_directory(root_ / "d/inner"));
    EXPECT_EQ(::fcntl(made, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ::close(made);

    errno = 0;
    EXPECT_EQ(makeDirectoryWithExactModeAt(parent, "d", 0700), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(modeOf(root_ / "d"), 0750u);
    ::close(parent);
}

// A umask that takes the owner's bits away used to break the exact mode: the directory was
// made 0300 and its read-only open failed, so the call failed and left that directory behind
// (which root, not held back by modes, never saw). It is now held by a descriptor that needs
// no permission, given its mode through that, and the descriptor handed back serves what the
// certificate store does with it; one without the owner's read serves the *at calls.
TEST_F(FileSystemTest, TheExactModeHoldsUnderAUmaskThatMasksTheOwner) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a child as uid 65534";
    }
    directory_.permitEveryone();
    struct Case {
        const char* name;
        std::uint32_t mode;
        bool readable;
    };
    const Case cases[] = {{"private", 0700, true}, {"shared", 0755, true}, {"blind", 0300, false}};
    const auto check = [&](const fs::path& parent, const Case& c) {
        const Umask mask(0477);
        const int at = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int made = makeDirectoryWithExactModeAt(at, c.name, c.mode);
        ::close(at);
        if (made < 0 || modeOf(parent / c.name) != c.mode) {
            return false;
        }
        const int file = ::openat(made, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        bool served =
            file >= 0 && ::renameat(made, "f", made, "g") == 0 && ::unlinkat(made, "g", 0) == 0;
        if (file >= 0) {
            ::close(file);
        }
        if (c.readable) {
            served = served && ::fsync(made) == 0 && ::flock(made, LOCK_EX) == 0;
        }
        ::close(made);
        return served &&
               makeDirectoryWithExactMode((parent / c.name / "inner").c_str(), c.mode) == 0;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directory(root_ / "own");
        EXPECT_TRUE(check(root_ / "own", c));
        fs::create_directory(root_ / "theirs");
        ASSERT_EQ(::chmod((root_ / "theirs").c_str(), 0777), 0);
        EXPECT_TRUE(runWithoutPrivileges([&] { return check(root_ / "theirs", c); }));
        std::error_code ignored;
        for (const char* top : {"own", "theirs"}) {
            ::chmod((root_ / top / c.name).c_str(), 0700);
            fs::remove_all(root_ / top, ignored);
        }
    }
}

TEST_F(FileSystemTest, CreateDirectoryPathWithPermissionsHoldsUnderAUmaskThatMasksTheOwner) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a child as uid 65534";
    }
    directory_.permitEveryone();
    fs::create_directory(root_ / "theirs");
    ASSERT_EQ(::chmod((root_ / "theirs").c_str(), 0777), 0);
    const WString path = at("theirs/a/b/");
    EXPECT_TRUE(runWithoutPrivileges([&] {
        const Umask mask(0477);
        createDirectoryPath(wide(path).c_str(), 0700);
        return modeOf(root_ / "theirs/a") == 0700u && modeOf(root_ / "theirs/a/b") == 0700u;
    }));
}

// createDirectoryPath with permissions is held before it sets the mode (strace delays every
// chmod and fchmod by 300 ms) while a neighbour, told of the new directory by inotify,
// exchanges it for a prepared link to a file of the caller's. Setting the mode by path gave
// that file the mode; set on the descriptor of the directory made, it reaches only that
// directory, under whatever name it now has.
TEST_F(FileSystemTest, TheExactModeIsSetOnTheDirectoryMadeNeverThroughALink) {
    const qor::testing::TraceableEnvironment traceable;
    if (const std::string why = qor::testing::whyNoStrace(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const fs::path parent = root_ / "parent";
    fs::create_directory(parent);
    writeFile(root_ / "victim", "victim", perms::owner_read | perms::owner_write);
    fs::create_symlink(root_ / "victim", parent / "prepared");
    qor::testing::OnInotifyEvent exchange(parent, IN_CREATE, [&] {
        if (::renameat2(AT_FDCWD, (parent / "new").c_str(), AT_FDCWD, (parent / "prepared").c_str(),
                        RENAME_EXCHANGE) != 0) {
            throw std::system_error(errno, std::generic_category(), "renameat2");
        }
    });
    const int status = qor::testing::runProgram(
        {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=chmod,fchmod,fchmodat", "-e",
         "inject=chmod,fchmod,fchmodat:delay_enter=300000", qor::testing::kPathDriver, "mkdirs",
         (parent / "new").string() + "/", "777"});
    ASSERT_TRUE(exchange.fired());
    EXPECT_EQ(modeOf(root_ / "victim"), 0600u);
    // An exchange before the new directory was opened finds the link there: refused
    // (AccessDenied 617). One after it leaves the mode to the directory, now named prepared.
    if (status == 0) {
        EXPECT_EQ(modeOf(parent / "prepared"), 0777u);
    } else {
        EXPECT_EQ(status, 1);
    }
}

TEST_F(FileSystemTest, CreateDirectoryPathIsDeniedInAReadOnlyDirectory) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a child as uid 65534";
    }
    directory_.permitEveryone();
    const WString path = at("x/y/");
    EXPECT_TRUE(runWithoutPrivileges([&] {
        try {
            createDirectoryPath(wide(path).c_str());
        } catch (const AccessDenied& denied) {
            return denied.line() == 617 &&
                   std::string(denied.what()) == "Access denied: " + (root_ / "x").string();
        }
        return false;
    }));
    EXPECT_FALSE(fs::exists(root_ / "x"));
}

TEST_F(FileSystemTest, RemoveDirectoryRemovesEmptyDirectoriesAndLinks) {
    buildEntries();
    fs::create_directory(root_ / "empty");
    removeDirectory(wide(at("empty")).c_str());
    EXPECT_FALSE(fs::exists(root_ / "empty"));
    writeFile(root_ / "d" / "inside", "x", perms::owner_all);
    try {
        removeDirectory(wide(at("d")).c_str());
        ADD_FAILURE() << "a directory that is not empty was removed";
    } catch (const AccessDenied& denied) {
        EXPECT_EQ(denied.line(), 635);
        EXPECT_EQ(std::string(denied.what()), "Access denied: " + (root_ / "d").string());
    }
    // The link goes, trailing separators or not; what it points to stays.
    removeDirectory((wide(at("ld")) + L"//").c_str());
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "ld")));
    EXPECT_TRUE(fs::exists(root_ / "d" / "inside"));
    expectThrowAt<NonexistentException>([&] { removeDirectory(wide(at("f")).c_str()); }, 1061);
    expectThrowAt<NonexistentException>([&] { removeDirectory(wide(at("gone")).c_str()); }, 1061);
    const WorkingDirectory inside(root_);
    fs::create_directory(root_ / "relative");
    expectThrowAt<NonexistentException>([] { removeDirectory(L"relative"); }, 1061);
    EXPECT_TRUE(fs::exists(root_ / "relative"));
}

TEST_F(FileSystemTest, SymbolicLinksKeepTheirTextAsGiven) {
    struct Case {
        const char* name;
        std::wstring text;
    };
    const Case cases[] = {
        {"relative", L"../x"},
        {"absolute", L"/no/such/file"},
        {"long", std::wstring(3000, L'a')},
        {"dotted", L"./a//b/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        createSymbolicLink(at(c.name), w(c.text));
        EXPECT_EQ(fs::read_symlink(root_ / c.name).string(),
                  std::string(c.text.begin(), c.text.end()));
        EXPECT_EQ(wide(readSymbolicLink(at(c.name))), c.text);
    }
    expectErrorAt<PosixError>([&] { createSymbolicLink(at("relative"), WString(L"y")); }, 933,
                              EEXIST);
    expectErrorAt<PosixError>([&] { createSymbolicLink(at("no/dir/l"), WString(L"y")); }, 933,
                              ENOENT);
    writeFile(root_ / "f", "x", perms::owner_all);
    expectThrowAt<InvalidArgument>([&] { static_cast<void>(readSymbolicLink(at("f"))); }, 1020);
    expectThrowAt<InvalidArgument>([&] { static_cast<void>(readSymbolicLink(at("gone"))); }, 1020);
    const WorkingDirectory inside(root_);
    expectThrowAt<InvalidArgument>(
        [] { static_cast<void>(readSymbolicLink(WString(L"relative"))); }, 1020);
}

// lstat reports a size of 0 for most links under /proc; the whole text must still come back,
// also when it is longer than any first guess.
TEST_F(FileSystemTest, ReadSymbolicLinkReadsProcLinksInFull) {
    const std::string name(200, 'n');
    const fs::path deep = root_ / name / name / name;
    fs::create_directories(deep);
    const WorkingDirectory inside(deep);
    const WString link(L"/proc/self/cwd");
    struct stat status {};
    ASSERT_EQ(::lstat("/proc/self/cwd", &status), 0);
    EXPECT_EQ(status.st_size, 0) << "the kernel reports the size of /proc links now";
    EXPECT_EQ(wide(readSymbolicLink(link)), widen(fs::canonical(deep).string()));
}

TEST_F(FileSystemTest, ReadSymbolicLinkRefusesTextItCannotRepresent) {
    fs::create_symlink(std::string("caf\xe9"), root_ / "l");
    expectErrorAt<PosixError>([&] { static_cast<void>(readSymbolicLink(at("l"))); }, 1032, EILSEQ);
}

TEST_F(FileSystemTest, TemporaryNamesLieInTheDirectoryAndNameNothing) {
    const WString name = makeTempFileName(WString(L"pre"), at(""));
    const std::wstring prefix = wide(at("pre"));
    ASSERT_EQ(wide(name).substr(0, prefix.size()), prefix);
    EXPECT_EQ(wide(name).size(), prefix.size() + 6);
    EXPECT_FALSE(fs::exists(fs::symlink_status(std::string(name.begin(), name.end()))));
    {
        const ScopedEnvironment tmpdir("TMPDIR", root_.c_str());
        const WString fromTmpdir = makeTempFileName(WString(L"t"), WString());
        EXPECT_EQ(wide(directoryPart(fromTmpdir)), widen(root_.string()));
    }
    const WString created = createTempFile(WString(L"pre"), at(""));
    const fs::path file(std::string(created.begin(), created.end()));
    EXPECT_EQ(file.parent_path(), root_);
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_NE(wide(createTempFile(WString(L"pre"), at(""))), wide(created));
}

TEST_F(FileSystemTest, TemporaryNameArgumentsAreChecked) {
    writeFile(root_ / "f", "x", perms::owner_all);
    for (const auto& make : {&makeTempFileName, &createTempFile}) {
        expectThrowAt<InvalidArgument>([&] { static_cast<void>(make(WString(), at(""))); }, 1449);
        expectThrowAt<InvalidArgument>(
            [&] { static_cast<void>(make(WString(L"../escape"), at("d"))); }, 1449);
        expectThrowAt<InvalidArgument>(
            [&] { static_cast<void>(make(WString(L"p"), WString(L"relative"))); }, 1453);
        expectThrowAt<NonexistentException>(
            [&] { static_cast<void>(make(WString(L"p"), at("missing"))); }, 1455);
        expectThrowAt<NonexistentException>(
            [&] { static_cast<void>(make(WString(L"p"), at("f"))); }, 1455);
    }
    const ScopedEnvironment tmpdir("TMPDIR", "relative");
    expectThrowAt<InvalidArgument>(
        [] { static_cast<void>(makeTempFileName(WString(L"p"), WString())); }, 1453);
}

// Every failure to open the directory used to be its absence (1455); a lack of descriptors or
// memory is reported as the error it is now. The filter fails only the directory's open.
TEST_F(FileSystemTest, OnlyAMissingTemporaryDirectoryIsReportedAsAbsent) {
    struct Case {
        int code;
        bool absent;
    };
    const Case cases[] = {{ENOENT, true},  {ENOTDIR, true}, {ELOOP, true},  {EMFILE, false},
                          {ENFILE, false}, {ENOMEM, false}, {EACCES, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const int status = qor::testing::statusOfChild(
            [&] {
                return qor::testing::failSystemCall(SYS_openat, c.code,
                                                    O_PATH | O_DIRECTORY | O_CLOEXEC);
            },
            [&] {
                for (const auto& make : {&makeTempFileName, &createTempFile}) {
                    const auto call = [&] { static_cast<void>(make(WString(L"p"), at(""))); };
                    if (c.absent ? !throwsAt<NonexistentException>(call, 1455)
                                 : !throwsAt<PosixError>(call, 1484, c.code)) {
                        return false;
                    }
                }
                return true;
            });
        if (status == qor::testing::kNotPrepared) {
            GTEST_SKIP() << "no seccomp filter here";
        }
        EXPECT_EQ(status, 0);
    }
}

// A name longer than the file system allows fails the lookup or the creation at once, rather
// than counting as taken until the attempts run out.
TEST_F(FileSystemTest, TemporaryNamesTooLongForTheFileSystemFail) {
    const WString prefix(300, L'p');
    expectErrorAt<PosixError>([&] { static_cast<void>(makeTempFileName(prefix, at(""))); }, 1484,
                              ENAMETOOLONG);
    expectErrorAt<PosixError>([&] { static_cast<void>(createTempFile(prefix, at(""))); }, 1484,
                              ENAMETOOLONG);
    EXPECT_TRUE(fs::is_empty(root_));
}

// tempDirectory() shows a TMPDIR byte the locale does not define as "?"; a name made from that
// text used to lie in the "?" directory beside the one TMPDIR names.
TEST_F(FileSystemTest, ATmpdirTheLocaleCannotRepresentIsRefused) {
    fs::create_directory(root_ / "caf\xe9");
    fs::create_directory(root_ / "caf?");
    const ScopedEnvironment tmpdir("TMPDIR", (root_ / "caf\xe9").c_str());
    for (const auto& make : {&makeTempFileName, &createTempFile}) {
        expectThrowAt<InvalidArgument>([&] { static_cast<void>(make(WString(L"p"), WString())); },
                                       1453);
    }
    EXPECT_TRUE(fs::is_empty(root_ / "caf?"));
}

TEST_F(FileSystemTest, ChangeDirectoryReturnsThePreviousOne) {
    fs::create_directory(root_ / "d");
    const fs::path before = fs::current_path();
    const WString previous = changeDirectory(at("d"));
    const fs::path now = fs::current_path();
    EXPECT_EQ(wide(previous), widen(before.string()));
    EXPECT_EQ(now, fs::canonical(root_ / "d"));
    expectErrorAt<PosixError>([&] { static_cast<void>(changeDirectory(at("missing"))); }, 230,
                              ENOENT);
    EXPECT_EQ(fs::current_path(), now);
    EXPECT_EQ(wide(changeDirectory(previous)), widen(now.string()));
    EXPECT_EQ(fs::current_path(), before);
}

// Bytes from a fixed-seed generator, so that no short pattern repeats.
std::string randomBytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

[[nodiscard]] ino_t inodeOf(const fs::path& p) {
    struct stat status {};
    return ::stat(p.c_str(), &status) == 0 ? status.st_ino : 0;
}

TEST_F(FileSystemTest, CopyFileCopiesTheBytesIntoANewPrivateFile) {
    struct Case {
        const char* name;
        std::size_t size;
    };
    const Case cases[] = {{"empty", 0}, {"small", 17}, {"page", 4096}, {"large", (1 << 20) + 17}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = randomBytes(c.size, static_cast<std::uint32_t>(c.size));
        writeFile(root_ / c.name, bytes, perms::owner_all | perms::group_read | perms::others_read);
        const std::string copy = std::string(c.name) + ".copy";
        copyFile(at(c.name), at(copy), false);
        EXPECT_EQ(readAll(root_ / copy), bytes);
        EXPECT_EQ(modeOf(root_ / copy) & ~0077u, 0600u);
    }
}

// Makes every copy_file_range of this process fail with `code`, as a kernel or file system that
// does not offer it would; false when the filter cannot be installed (an emulator, say).
[[nodiscard]] bool refuseKernelCopies(int code) {
    return qor::testing::failSystemCall(SYS_copy_file_range, code) &&
           ::copy_file_range(-1, nullptr, -1, nullptr, 1, 0) == -1 && errno == code;
}

// Where the kernel will not copy within itself, the bytes go by read and write, and their
// failures keep their own errors.
TEST_F(FileSystemTest, CopyFileCopiesByReadAndWriteWhereTheKernelRefuses) {
    const std::string bytes = randomBytes((1 << 20) + 5, 11);
    writeFile(root_ / "source", bytes, perms::owner_all);
    fs::create_directory(root_ / "d");
    for (const int code : {ENOSYS, EXDEV, EOPNOTSUPP, EINVAL, EIO}) {
        SCOPED_TRACE(code);
        const int status = qor::testing::statusOfChild(
            [code] { return refuseKernelCopies(code); },
            [&] {
                copyFile(at("source"), at("new"), false);
                copyFile(at("source"), at("new"), true);
                const bool copied = readAll(root_ / "new") == bytes;
                const bool readFails =
                    throwsAt<FileReadFailed>([&] { copyFile(at("d"), at("x"), true); }, 1293);
                const bool writeFails = throwsAt<FileWriteFailed>(
                    [&] { copyFile(at("source"), WString(L"/dev/full"), true); }, 1290);
                return copied && readFails && writeFails;
            });
        if (status == qor::testing::kNotPrepared) {
            GTEST_SKIP() << "copy_file_range cannot be refused here (no seccomp filter)";
        }
        EXPECT_EQ(status, 0);
        fs::remove(root_ / "new");
        fs::remove(root_ / "x");
    }
}

// The close of the destination used to be the BinaryFile's, whose failure nobody heard, so a
// copy whose last write never reached the disk reported success. Every close of the child
// fails here, as a failed durable close does.
TEST_F(FileSystemTest, CopyFileReportsAFailedCloseOfItsDestination) {
    writeFile(root_ / "source", "bytes", perms::owner_all);
    for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite);
        const int status = qor::testing::statusOfChild(
            [] { return qor::testing::failSystemCall(SYS_close, EIO); },
            [&] {
                return throwsAt<FileWriteFailed>(
                    [&] { copyFile(at("source"), at("copy"), overwrite); }, 1290);
            });
        if (status == qor::testing::kNotPrepared) {
            GTEST_SKIP() << "no seccomp filter here";
        }
        EXPECT_EQ(status, 0);
        EXPECT_EQ(readAll(root_ / "copy"), "bytes");
        if (!overwrite) {
            fs::remove(root_ / "copy");
        }
    }
}

TEST_F(FileSystemTest, CopyFileOverwritesOnlyWhenAsked) {
    writeFile(root_ / "short", "short", perms::owner_all);
    writeFile(root_ / "long", "a longer text", perms::owner_all);
    expectThrowAt<FileAlreadyExists>([&] { copyFile(at("short"), at("long"), false); }, 1254);
    EXPECT_EQ(readAll(root_ / "long"), "a longer text");
    copyFile(at("short"), at("long"), true);
    EXPECT_EQ(readAll(root_ / "long"), "short");
    // A link to a file is an existing regular file too.
    fs::create_symlink(root_ / "long", root_ / "link");
    expectThrowAt<FileAlreadyExists>([&] { copyFile(at("short"), at("link"), false); }, 1254);
}

// Before the same file was recognised by device and inode, every one of these truncated the
// source to nothing.
TEST_F(FileSystemTest, CopyFileOntoItselfNeverChangesIt) {
    const std::string bytes = randomBytes(10000, 7);
    writeFile(root_ / "a", bytes, perms::owner_read | perms::owner_write);
    fs::create_directory(root_ / "d");
    fs::create_symlink(root_ / "a", root_ / "link");
    fs::create_hard_link(root_ / "a", root_ / "hard");
    const std::string sameFile[] = {"a", "./a", "d/../a", "/a", "link", "hard"};
    for (const std::string& other : sameFile) {
        SCOPED_TRACE(other);
        const WString alias = w(widen(root_.string()) + L"/" + widen(other));
        copyFile(at("a"), alias, true);
        copyFile(alias, at("a"), true);
        expectThrowAt<FileAlreadyExists>([&] { copyFile(at("a"), alias, false); }, 1254);
        EXPECT_EQ(readAll(root_ / "a"), bytes);
    }
    copyFile(at("a"), at("a"), true);
    EXPECT_EQ(readAll(root_ / "a"), bytes);
}

TEST_F(FileSystemTest, CopyFileFailures) {
    writeFile(root_ / "f", "x", perms::owner_all);
    fs::create_directory(root_ / "d");
    expectErrorAt<PosixError>([&] { copyFile(at("f"), at("missing/f"), false); }, 250, ENOENT,
                              kBinaryFileFile);
    expectErrorAt<PosixError>([&] { copyFile(at("gone"), at("g"), false); }, 250, ENOENT,
                              kBinaryFileFile);
    expectThrowAt<FileReadFailed>([&] { copyFile(at("d"), at("g"), false); }, 1293);
    // A destination that takes no bytes: every write fails with ENOSPC.
    expectThrowAt<FileWriteFailed>([&] { copyFile(at("f"), WString(L"/dev/full"), true); }, 1290);
    expectErrorAt<PosixError>([&] { copyFile(at("f"), at("f/x"), false); }, 1170, ENOTDIR);
    expectThrowAt<InvalidArgument>([&] { copyFile(WString(L"f"), at("g"), false); }, 1251);
    expectThrowAt<InvalidArgument>([&] { copyFile(at("f"), WString(L"g"), true); }, 1251);
    expectThrowAt<InvalidArgument>([&] { copyFile(at("f"), w(unrepresentable(L"g")), true); },
                                   1251);
    EXPECT_FALSE(fs::exists(root_ / "?g"));
}

TEST_F(FileSystemTest, MoveFileWithinAFileSystemIsOneRename) {
    writeFile(root_ / "a", "moved", perms::owner_all | perms::group_read);
    writeFile(root_ / "b", "replaced", perms::owner_all);
    const ino_t inode = inodeOf(root_ / "a");
    moveFile(at("a"), at("b"));
    EXPECT_FALSE(fs::exists(root_ / "a"));
    EXPECT_EQ(readAll(root_ / "b"), "moved");
    EXPECT_EQ(inodeOf(root_ / "b"), inode);
    EXPECT_EQ(modeOf(root_ / "b"), 0740u);
    moveFile(at("b"), at("b"));
    EXPECT_EQ(readAll(root_ / "b"), "moved");
    expectErrorAt<PosixError>([&] { moveFile(at("gone"), at("c")); }, 1424, ENOENT);
    expectThrowAt<InvalidArgument>([&] { moveFile(WString(L"b"), at("c")); }, 1384);
    expectThrowAt<InvalidArgument>([&] { moveFile(at("b"), WString(L"c")); }, 1384);
}

// A second file system under the test's directory (see SecondFileSystem).
class CrossFileSystemTest : public FileSystemTest {
protected:
    void SetUp() override {
        second_.emplace(root_);
        other_ = second_->path();
        if (other_.empty()) {
            GTEST_SKIP() << qor::testing::kNoSecondFileSystem;
        }
    }
    void TearDown() override { second_.reset(); }
    [[nodiscard]] WString there(const std::string& name) const { return wpath(other_ / name); }
    [[nodiscard]] std::size_t entriesThere() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(other_), fs::directory_iterator()));
    }

    std::optional<qor::testing::SecondFileSystem> second_;
    fs::path other_;
};

TEST_F(CrossFileSystemTest, MovesTheBytesAndRemovesTheSource) {
    const std::string bytes = randomBytes(300000, 11);
    writeFile(root_ / "a", bytes, perms::owner_all | perms::others_read);
    writeFile(other_ / "existing", "old", perms::owner_all);
    moveFile(at("a"), there("new"));
    EXPECT_FALSE(fs::exists(root_ / "a"));
    EXPECT_EQ(readAll(other_ / "new"), bytes);
    EXPECT_EQ(modeOf(other_ / "new") & ~0077u, 0600u);
    writeFile(root_ / "b", "replacement", perms::owner_all);
    moveFile(at("b"), there("existing"));
    EXPECT_EQ(readAll(other_ / "existing"), "replacement");
    EXPECT_FALSE(fs::exists(root_ / "b"));
    EXPECT_EQ(entriesThere(), 2u);
}

// After the rename that found the two file systems, the staging file was renamed over the
// destination by its path, and the source set aside, put back and removed by paths: each a
// new lookup that a neighbour could lead elsewhere. Every rename and removal after that first
// one goes through a directory descriptor now.
TEST_F(CrossFileSystemTest, OnlyTheFirstRenameLooksUpAPath) {
    const qor::testing::TraceableEnvironment traceable;
    if (const std::string why = qor::testing::whyNoStrace(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    writeFile(root_ / "a", "moved", perms::owner_all);
    writeFile(other_ / "existing", "old", perms::owner_all);
    const fs::path log = root_ / "strace.log";
    ASSERT_EQ(qor::testing::runProgram({"strace", "-f", "-qq", "-o", log.string(), "-e",
                                        "trace=rename,renameat,renameat2,unlink,unlinkat",
                                        qor::testing::kPathDriver, "move", (root_ / "a").string(),
                                        (other_ / "existing").string()}),
              0);
    EXPECT_EQ(readAll(other_ / "existing"), "moved");
    EXPECT_FALSE(fs::exists(root_ / "a"));
    std::ifstream calls(log);
    std::vector<std::string> byPath;
    for (std::string call; std::getline(calls, call);) {
        const std::size_t open = call.find('(');
        if (open != std::string::npos &&
            (call.compare(open + 1, 1, "\"") == 0 || call.find("AT_FDCWD") != std::string::npos)) {
            byPath.push_back(call);
        }
    }
    ASSERT_FALSE(byPath.empty());
    EXPECT_NE(byPath.front().find("EXDEV"), std::string::npos) << byPath.front();
    EXPECT_EQ(byPath.size(), 1u) << byPath.back();
}

// The destination used to be removed before the copy, so a copy that failed lost it.
TEST_F(CrossFileSystemTest, AFailedCopyKeepsTheDestination) {
    fs::create_directory(root_ / "d");
    writeFile(other_ / "kept", "kept", perms::owner_all);
    expectThrowAt<FileReadFailed>([&] { moveFile(at("d"), there("kept")); }, 1293);
    EXPECT_EQ(readAll(other_ / "kept"), "kept");
    EXPECT_TRUE(fs::is_directory(root_ / "d"));
    EXPECT_EQ(entriesThere(), 1u) << "the copy's own file stayed behind";
}

// The copy is complete, but the directory at the destination refuses it: the copy's own file
// goes, the source and the directory stay.
TEST_F(CrossFileSystemTest, ADestinationThatIsADirectoryKeepsTheSource) {
    writeFile(root_ / "a", "stays", perms::owner_all);
    fs::create_directory(other_ / "d");
    writeFile(other_ / "d" / "inside", "kept", perms::owner_all);
    expectErrorAt<PosixError>([&] { moveFile(at("a"), there("d")); }, 1424, EISDIR);
    EXPECT_EQ(readAll(root_ / "a"), "stays");
    EXPECT_EQ(readAll(other_ / "d" / "inside"), "kept");
    EXPECT_EQ(entriesThere(), 1u) << "the copy's own file stayed behind";
}

// Whether or not a destination was there, it ends as it was. The new copy used to be renamed
// over an existing destination before the source's removal was tried; when that removal
// failed, the copy was removed again and the old destination was gone.
TEST_F(CrossFileSystemTest, ASourceThatCannotBeRemovedStaysAndTheDestinationIsKept) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a child as uid 65534";
    }
    directory_.permitEveryone();
    writeFile(root_ / "a", "stays", perms::owner_all | perms::others_read);
    fs::permissions(other_, perms::all);
    writeFile(other_ / "existing", "old destination", perms::all);
    const WString source = at("a");
    for (const char* name : {"new", "existing"}) {
        SCOPED_TRACE(name);
        const WString destination = there(name);
        EXPECT_TRUE(runWithoutPrivileges([&] {
            return throwsAt<PosixError>([&] { moveFile(source, destination); }, 1221, EACCES);
        }));
        EXPECT_EQ(readAll(root_ / "a"), "stays");
        EXPECT_EQ(readAll(other_ / "existing"), "old destination");
        EXPECT_EQ(entriesThere(), 1u);
    }
}

// A destination that cannot be replaced fails the move after the copy: the source is then back
// under its own name and neither directory keeps a file of the move's own.
TEST_F(CrossFileSystemTest, ADestinationThatCannotBeReplacedLeavesTheSource) {
    writeFile(root_ / "a", "stays", perms::owner_all);
    fs::create_directory(other_ / "directory");
    const auto entriesHere = [&] {
        return std::distance(fs::directory_iterator(root_), fs::directory_iterator());
    };
    const auto here = entriesHere();
    expectErrorAt<PosixError>([&] { moveFile(at("a"), there("directory")); }, 1424, EISDIR);
    EXPECT_EQ(readAll(root_ / "a"), "stays");
    EXPECT_EQ(entriesHere(), here);
    EXPECT_EQ(entriesThere(), 1u);
    EXPECT_TRUE(fs::is_empty(other_ / "directory"));
}

} // namespace
} // namespace vyn::qor::osdep
