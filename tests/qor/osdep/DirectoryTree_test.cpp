#include "qor/DetailedException.h"
#include "qor/osdep/path.h"

#include "tests/qor/osdep/FileSystemTestSupport.h"

#include <gtest/gtest.h>

#include "qor/osdep/FindFiles.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vyn::qor::osdep {
namespace {

using exception::InvalidArgument;
using exception::NonexistentException;
using qor::testing::contentsOf;
using qor::testing::expectErrorAt;
using qor::testing::expectThrowAt;
using qor::testing::kBinaryFileFile;
using qor::testing::kFindFilesFile;
using qor::testing::modeOf;
using qor::testing::readAll;
using qor::testing::runWithoutPrivileges;
using qor::testing::throwsAt;
using qor::testing::w;
using qor::testing::wide;
using qor::testing::widen;
using qor::testing::wpath;
using qor::testing::writeFile;
namespace fs = std::filesystem;
using perms = fs::perms;

// Trees deeper than any path the system takes are made and read by descriptor: a chain of
// directories named "d", `depth` of them below `top`, the last holding the file "leaf".
void makeDeepTree(const fs::path& top, int depth, const std::string& leaf) {
    fs::create_directory(top);
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int level = 0; level < depth; ++level) {
        ASSERT_EQ(::mkdirat(fd, "d", 0700), 0) << level;
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0) << level;
        fd = next;
    }
    const int file = ::openat(fd, "leaf", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ::close(fd);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, leaf.data(), leaf.size()), static_cast<ssize_t>(leaf.size()));
    ::close(file);
}

// How many "d" levels lie below `top`, and the content of "leaf" at the bottom.
mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

std::pair<int, std::string> readDeepTree(const fs::path& top) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int depth = 0;
    for (;;) {
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            break;
        }
        ::close(fd);
        fd = next;
        ++depth;
    }
    std::string leaf(64, '\0');
    const int file = ::openat(fd, "leaf", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    const ssize_t got = file < 0 ? -1 : ::read(file, leaf.data(), leaf.size());
    if (file >= 0) {
        ::close(file);
    }
    leaf.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return {depth, leaf};
}

class DirectoryTreeTest : public qor::testing::TemporaryDirectoryTest {
protected:
    // tree/ with files of several modes, hidden entries, a subdirectory and links of every
    // kind; outside/ beside it, which the tree's links point into.
    void buildTree() {
        fs::create_directories(root_ / "outside" / "deep");
        writeFile(root_ / "outside" / "keep", "outside", perms::owner_all);
        writeFile(root_ / "outside" / "deep" / "keep", "deep", perms::owner_read);
        const fs::path tree = root_ / "tree";
        fs::create_directories(tree / "sub" / ".hidden-dir");
        writeFile(tree / "plain", "plain bytes", perms::owner_all | perms::group_read);
        writeFile(tree / "read-only", "read only", perms::owner_read);
        writeFile(tree / ".hidden", "hidden", perms::owner_all);
        writeFile(tree / "sub" / "inner", "inner", perms::owner_all);
        writeFile(tree / "sub" / ".hidden-dir" / "x", "x", perms::owner_all);
        fs::create_symlink(tree / "plain", tree / "link-to-file");
        fs::create_directory_symlink(tree / "sub", tree / "link-to-inside");
        fs::create_directory_symlink(root_ / "outside", tree / "sub" / "link-to-outside");
        fs::create_symlink(tree / "missing", tree / "dangling");
        fs::create_symlink(tree / "self", tree / "self");
        fs::create_directory_symlink("..", tree / "sub" / "up");
        fs::create_directory_symlink(tree, tree / "sub" / "to-top");
    }
    [[nodiscard]] std::wstring at(const std::string& name) const {
        return widen((root_ / name).string());
    }
    const std::map<std::string, std::string> outside_{
        {"keep", "file:outside"}, {"deep", "dir"}, {"deep/keep", "file:deep"}};
};

TEST_F(DirectoryTreeTest, RemovesEverythingAndNothingBeyond) {
    buildTree();
    removeDirectoryTree(at("tree").c_str());
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "tree")));
    EXPECT_EQ(contentsOf(root_ / "outside"), outside_);
}

// The trailing "/" used to hide the link from lstat, and what it pointed to was emptied.
TEST_F(DirectoryTreeTest, ALinkGivenAsTheTreeIsRemovedItself) {
    buildTree();
    for (const std::wstring& given : {at("link") + L"/", at("link") + L"//", at("link")}) {
        SCOPED_TRACE(::testing::PrintToString(given));
        fs::create_directory_symlink(root_ / "outside", root_ / "link");
        removeDirectoryTree(given.c_str());
        EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "link")));
        EXPECT_EQ(contentsOf(root_ / "outside"), outside_);
    }
}

// A final "." or ".." names the directory a link leads to (or its parent) rather than the link:
// "link/.." used to empty the directory above the link's target.
TEST_F(DirectoryTreeTest, AFinalDotOrDotDotIsRefused) {
    buildTree();
    const auto before = contentsOf(root_ / "tree" / "sub");
    for (const char* given : {"tree/sub/link-to-outside/.", "tree/sub/link-to-outside/..",
                              "tree/sub/link-to-outside/../", "tree/sub/link-to-outside/.//",
                              "tree/sub/..", "tree/."}) {
        SCOPED_TRACE(given);
        expectThrowAt<InvalidArgument>([&] { removeDirectoryTree(at(given).c_str()); }, 1091);
    }
    EXPECT_EQ(contentsOf(root_ / "outside"), outside_);
    EXPECT_EQ(contentsOf(root_ / "tree" / "sub"), before);
    EXPECT_EQ(readAll(root_ / "tree" / "plain"), "plain bytes");
}

TEST_F(DirectoryTreeTest, GlobCharactersInTheTreeNameAreTakenLiterally) {
    for (const char* name : {"a", "b", "[ab]", "*"}) {
        fs::create_directory(root_ / name);
        writeFile(root_ / name / "f", name, perms::owner_all);
    }
    removeDirectoryTree(at("[ab]").c_str());
    removeDirectoryTree(at("*").c_str());
    EXPECT_FALSE(fs::exists(root_ / "[ab]"));
    EXPECT_FALSE(fs::exists(root_ / "*"));
    EXPECT_EQ(readAll(root_ / "a" / "f"), "a");
    EXPECT_EQ(readAll(root_ / "b" / "f"), "b");
}

// Entries are removed by the bytes the directory holds, also those the locale cannot show.
TEST_F(DirectoryTreeTest, RemovesNamesTheLocaleCannotRepresent) {
    fs::create_directories(root_ / "tree" / "caf\xe9");
    writeFile(root_ / "tree" / "caf\xe9" / "f", "x", perms::owner_all);
    writeFile(root_ / "tree" / "\xff", "x", perms::owner_all);
    writeFile(root_ / "?", "decoy", perms::owner_all);
    removeDirectoryTree(at("tree").c_str());
    EXPECT_FALSE(fs::exists(root_ / "tree"));
    expectThrowAt<NonexistentException>(
        [&] { removeDirectoryTree((widen(root_.string()) + L"/\u00e9").c_str()); }, 1079);
    EXPECT_EQ(readAll(root_ / "?"), "decoy");
}

TEST_F(DirectoryTreeTest, RemoveDirectoryTreeFailures) {
    writeFile(root_ / "f", "x", perms::owner_all);
    fs::create_directory(root_ / "relative");
    expectThrowAt<NonexistentException>([&] { removeDirectoryTree(at("f").c_str()); }, 1079);
    expectThrowAt<NonexistentException>([&] { removeDirectoryTree(at("gone").c_str()); }, 1079);
    expectThrowAt<NonexistentException>([] { removeDirectoryTree(nullptr); }, 1079);
    {
        const qor::testing::WorkingDirectory inside(root_);
        expectThrowAt<NonexistentException>([] { removeDirectoryTree(L"relative"); }, 1079);
    }
    EXPECT_TRUE(fs::exists(root_ / "relative"));
}

TEST_F(DirectoryTreeTest, AnUnreadableDirectoryStopsTheRemoval) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a child as uid 65534";
    }
    directory_.permitEveryone();
    fs::create_directories(root_ / "tree" / "locked");
    writeFile(root_ / "tree" / "locked" / "f", "x", perms::owner_all);
    fs::permissions(root_ / "tree", perms::all);
    fs::permissions(root_ / "tree" / "locked", perms::owner_write | perms::owner_exec);
    ASSERT_EQ(::chown((root_ / "tree").c_str(), qor::testing::kNobody, qor::testing::kNobody), 0);
    ASSERT_EQ(
        ::chown((root_ / "tree" / "locked").c_str(), qor::testing::kNobody, qor::testing::kNobody),
        0);
    const std::wstring tree = at("tree");
    EXPECT_TRUE(runWithoutPrivileges([&] {
        return throwsAt<PosixError>([&] { removeDirectoryTree(tree.c_str()); }, 417, EACCES);
    }));
    EXPECT_TRUE(fs::exists(root_ / "tree" / "locked" / "f"));
}

TEST_F(DirectoryTreeTest, CopiesVisibleFilesAndDirectoriesFollowingLinks) {
    fs::create_directories(root_ / "outside" / "deep");
    writeFile(root_ / "outside" / "keep", "outside", perms::owner_all);
    const fs::path tree = root_ / "tree";
    fs::create_directories(tree / "sub" / ".hidden-dir");
    writeFile(tree / "plain", "plain bytes", perms::owner_all | perms::others_read);
    writeFile(tree / ".hidden", "hidden", perms::owner_all);
    writeFile(tree / "sub" / "inner", "inner", perms::owner_read);
    fs::create_symlink(tree / "plain", tree / "link-to-file");
    fs::create_directory_symlink(root_ / "outside", tree / "link-to-outside");
    copyDirectory(w(at("tree")), w(at("copy/")));
    const std::map<std::string, std::string> expected{
        {"plain", "file:plain bytes"},  {"sub", "dir"},
        {"sub/inner", "file:inner"},    {"link-to-file", "file:plain bytes"},
        {"link-to-outside", "dir"},     {"link-to-outside/keep", "file:outside"},
        {"link-to-outside/deep", "dir"}};
    EXPECT_EQ(contentsOf(root_ / "copy"), expected);
    EXPECT_EQ(modeOf(root_ / "copy" / "plain") & ~0077u, 0600u);
    EXPECT_EQ(modeOf(root_ / "copy" / "sub") & ~0077u, 0700u);
    // Copying again overwrites what is there.
    writeFile(tree / "plain", "changed", perms::owner_all);
    copyDirectory(w(at("tree")), w(at("copy")));
    EXPECT_EQ(readAll(root_ / "copy" / "plain"), "changed");
}

TEST_F(DirectoryTreeTest, TheDestinationIsCreatedOnlyWhenItEndsInASeparator) {
    fs::create_directory(root_ / "tree");
    writeFile(root_ / "tree" / "f", "x", perms::owner_all);
    expectErrorAt<PosixError>([&] { copyDirectory(w(at("tree")), w(at("missing"))); }, 250, ENOENT,
                              kBinaryFileFile);
    EXPECT_FALSE(fs::exists(root_ / "missing"));
    copyDirectory(w(at("tree")), w(at("made/deeper/")));
    EXPECT_EQ(readAll(root_ / "made" / "deeper" / "f"), "x");
}

// Copying used to recurse into what it had just made until names grew too long.
TEST_F(DirectoryTreeTest, ACopyIntoItselfIsRefused) {
    fs::create_directories(root_ / "tree" / "sub");
    writeFile(root_ / "tree" / "f", "x", perms::owner_all);
    fs::create_directory_symlink(root_ / "tree" / "sub", root_ / "into-sub");
    const std::wstring into[] = {at("tree/sub/"), at("tree/new/"), at("tree/sub/a/b/"),
                                 at("tree/../tree/c/"), at("tree/./sub//x/"), at("into-sub/"),
                                 at("into-sub/n/"),
                                 // ".." after a directory still to be made leads back in.
                                 at("new/../tree/x/"), at("new/a/../../tree/sub/y/")};
    const auto before = contentsOf(root_);
    for (const std::wstring& destination : into) {
        SCOPED_TRACE(::testing::PrintToString(destination));
        expectThrowAt<InvalidArgument>([&] { copyDirectory(w(at("tree")), w(destination)); }, 1300);
    }
    EXPECT_EQ(contentsOf(root_), before);
}

// Every target is its own entry, however the directory is spelt; this used to be refused as a
// copy into itself.
TEST_F(DirectoryTreeTest, ACopyOntoTheSourceItselfChangesNothing) {
    fs::create_directories(root_ / "tree" / "sub");
    writeFile(root_ / "tree" / "f", "x", perms::owner_read);
    writeFile(root_ / "tree" / "sub" / "g", "y", perms::owner_all);
    fs::create_directory_symlink(root_ / "tree", root_ / "to-tree");
    const auto before = contentsOf(root_);
    for (const char* same : {"tree", "tree/", "tree/../tree", "to-tree", "./tree//"}) {
        SCOPED_TRACE(same);
        copyDirectory(w(at("tree")), w(at(same)));
        EXPECT_EQ(contentsOf(root_), before);
        EXPECT_EQ(modeOf(root_ / "tree" / "f"), 0400u);
    }
}

TEST_F(DirectoryTreeTest, LinksThatLeadBackIntoTheCopyAreRefused) {
    fs::create_directories(root_ / "tree" / "sub");
    writeFile(root_ / "tree" / "sub" / "f", "x", perms::owner_all);
    fs::create_directory_symlink("..", root_ / "tree" / "sub" / "up");
    expectThrowAt<InvalidArgument>([&] { copyDirectory(w(at("tree")), w(at("copy/"))); }, 1300);
    fs::remove(root_ / "tree" / "sub" / "up");
    // A link in the source to the destination would copy the copy into itself.
    fs::create_directory(root_ / "copy2");
    fs::create_directory_symlink(root_ / "copy2", root_ / "tree" / "to-copy");
    expectThrowAt<InvalidArgument>([&] { copyDirectory(w(at("tree")), w(at("copy2/"))); }, 1300);
}

TEST_F(DirectoryTreeTest, DanglingAndLoopingLinksFailTheirCopy) {
    fs::create_directory(root_ / "tree");
    fs::create_symlink(root_ / "tree" / "missing", root_ / "tree" / "dangling");
    expectErrorAt<PosixError>([&] { copyDirectory(w(at("tree")), w(at("copy/"))); }, 250, ENOENT,
                              kBinaryFileFile);
    fs::remove(root_ / "tree" / "dangling");
    fs::create_symlink(root_ / "tree" / "self", root_ / "tree" / "self");
    expectErrorAt<PosixError>([&] { copyDirectory(w(at("tree")), w(at("copy/"))); }, 250, ELOOP,
                              kBinaryFileFile);
}

TEST_F(DirectoryTreeTest, LinksInTheDestinationAreReplacedNotWrittenThrough) {
    buildTree();
    fs::create_directory(root_ / "src");
    fs::create_directory(root_ / "src" / "deep");
    writeFile(root_ / "src" / "keep", "new", perms::owner_all);
    writeFile(root_ / "src" / "deep" / "keep", "new deep", perms::owner_all);
    fs::create_directory(root_ / "dst");
    fs::create_symlink(root_ / "outside" / "keep", root_ / "dst" / "keep");
    fs::create_directory_symlink(root_ / "outside" / "deep", root_ / "dst" / "deep");
    copyDirectory(w(at("src")), w(at("dst")));
    EXPECT_EQ(contentsOf(root_ / "outside"), outside_);
    EXPECT_EQ(contentsOf(root_ / "dst"),
              (std::map<std::string, std::string>{
                  {"keep", "file:new"}, {"deep", "dir"}, {"deep/keep", "file:new deep"}}));
}

TEST_F(DirectoryTreeTest, CopyDirectoryFailures) {
    writeFile(root_ / "f", "x", perms::owner_all);
    fs::create_directory(root_ / "tree");
    expectThrowAt<NonexistentException>([&] { copyDirectory(w(at("f")), w(at("c/"))); }, 1303);
    expectThrowAt<NonexistentException>([&] { copyDirectory(w(at("gone")), w(at("c/"))); }, 1303);
    expectThrowAt<InvalidArgument>([&] { copyDirectory(WString(L"tree"), w(at("c/"))); }, 1300);
    expectThrowAt<InvalidArgument>([&] { copyDirectory(w(at("tree")), WString(L"c/")); }, 1300);
    expectThrowAt<InvalidArgument>([&] { copyDirectory(w(at("tree")), w(at("") + L"\u00e9/")); },
                                   1300);
    EXPECT_FALSE(fs::exists(root_ / "c"));
}

// Both walks used to rebuild whole paths: cubic and quadratic in the depth, and failing once a
// path grew past the system's limit.
TEST_F(DirectoryTreeTest, TreesDeeperThanAnyPathAreCopiedAndRemoved) {
    constexpr int kDepth = 5000;
    makeDeepTree(root_ / "deep", kDepth, "at the bottom");
    copyDirectory(w(at("deep")), w(at("copy/")));
    EXPECT_EQ(readDeepTree(root_ / "copy"), std::make_pair(kDepth, std::string("at the bottom")));
    EXPECT_EQ(modeOf(root_ / "copy" / "d") & 0777, 0700u & ~currentUmask());
    for (const char* tree : {"deep", "copy"}) {
        removeDirectoryTree(at(tree).c_str());
        EXPECT_FALSE(fs::exists(root_ / tree)) << tree;
    }
}

TEST_F(DirectoryTreeTest, WideTreesAreCopiedAndRemoved) {
    constexpr int kEntries = 20000;
    fs::create_directory(root_ / "wide");
    std::set<std::string> names;
    for (int i = 0; i < kEntries; ++i) {
        // Names in no order the directory would keep by itself.
        const std::string name = "e" + std::to_string(i * 7919 % 100003);
        names.insert(name);
        writeFile(root_ / "wide" / name, name, perms::owner_all);
    }
    copyDirectory(w(at("wide")), w(at("copy/")));
    std::set<std::string> copied;
    bool contentsMatch = true;
    for (const fs::directory_entry& entry : fs::directory_iterator(root_ / "copy")) {
        const std::string name = entry.path().filename().string();
        copied.insert(name);
        contentsMatch = contentsMatch && readAll(entry.path()) == name;
    }
    EXPECT_EQ(copied, names);
    EXPECT_TRUE(contentsMatch);
    for (const char* tree : {"wide", "copy"}) {
        removeDirectoryTree(at(tree).c_str());
        EXPECT_FALSE(fs::exists(root_ / tree)) << tree;
    }
}

// The check used to climb by appending "/.." to a path, which past some 800 levels grew beyond
// the system's limit and answered "outside": the copy then went into itself.
TEST_F(DirectoryTreeTest, ADestinationDeepInsideTheSourceIsRefused) {
    constexpr int kDepth = 1200;
    makeDeepTree(root_ / "tree", kDepth, "leaf");
    std::string inside = (root_ / "tree").string();
    for (int level = 0; level < kDepth; ++level) {
        inside += "/d";
    }
    expectThrowAt<InvalidArgument>(
        [&] { copyDirectory(w(at("tree")), w(widen(inside + "/new/"))); }, 1300);
    EXPECT_EQ(readDeepTree(root_ / "tree"), std::make_pair(kDepth, std::string("leaf")));
    removeDirectoryTree(at("tree").c_str());
}

[[nodiscard]] std::size_t openDescriptors() {
    const fs::directory_iterator listing("/proc/self/fd");
    // Less the one the listing itself holds.
    return static_cast<std::size_t>(std::distance(listing, fs::directory_iterator())) - 1;
}

// Copies that fail 40 levels down, below the directories the walk keeps open, and at the top:
// every descriptor they took is given back.
TEST_F(DirectoryTreeTest, FailingCopiesLeaveNoDescriptorOpen) {
    constexpr int kDepth = 40;
    makeDeepTree(root_ / "deep", kDepth, "leaf");
    fs::path source = root_ / "deep";
    fs::path copy = root_ / "copy";
    for (int level = 0; level < kDepth; ++level) {
        source /= "d";
        copy /= "d";
    }
    writeFile(root_ / "file", "x", perms::owner_all);
    struct Case {
        const char* what;
        void (*plant)(const fs::path& source, const fs::path& copy);
        const char* destination;
        std::int32_t line;
    };
    const Case cases[] = {
        {"a dangling link",
         [](const fs::path& at, const fs::path&) { fs::create_symlink(at / "gone", at / "x"); },
         "copy/", 250},
        {"a link back up",
         [](const fs::path& at, const fs::path&) { fs::create_directory_symlink("..", at / "x"); },
         "copy/", 1300},
        {"a directory where a file goes",
         [](const fs::path&, const fs::path& at) { fs::create_directories(at / "leaf"); }, "copy/",
         250},
        {"a file as the destination", [](const fs::path&, const fs::path&) {}, "file", 608},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        test.plant(source, copy);
        const std::size_t before = openDescriptors();
        std::int32_t line = 0;
        try {
            copyDirectory(w(at("deep")), w(at(test.destination)));
        } catch (const exception::Exception& error) {
            line = error.line();
        }
        EXPECT_EQ(line, test.line);
        EXPECT_EQ(openDescriptors(), before);
        std::error_code ignored;
        fs::remove(source / "x", ignored);
        fs::remove_all(root_ / "copy", ignored);
    }
}

// What a failure part-way leaves follows the order file finding lists the entries in, not the
// order the directory happens to hold them.
TEST_F(DirectoryTreeTest, RemovalTakesTheEntriesInTheOrderFileFindingListsThem) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a child as uid 65534";
    }
    directory_.permitEveryone();
    const fs::path tree = root_ / "tree";
    fs::create_directory(tree);
    for (const char* name : {"q", "B", "z", "a", ".h", "m1", "Z", "b", "_x", "n", "c", "0"}) {
        writeFile(tree / name, name, perms::owner_all);
    }
    fs::create_directory(tree / "m");
    writeFile(tree / "m" / "f", "x", perms::owner_all);
    fs::permissions(tree, perms::all);
    fs::permissions(tree / "m", perms::owner_write | perms::owner_exec);
    ASSERT_EQ(::chown(tree.c_str(), qor::testing::kNobody, qor::testing::kNobody), 0);
    ASSERT_EQ(::chown((tree / "m").c_str(), qor::testing::kNobody, qor::testing::kNobody), 0);
    const std::vector<std::wstring> listed =
        qor::testing::wideList(FindFiles().find(w(at("tree/*")), FindFiles::findHidden));
    const std::wstring tree_ = at("tree");
    EXPECT_TRUE(runWithoutPrivileges([&] {
        return throwsAt<PosixError>([&] { removeDirectoryTree(tree_.c_str()); }, 417, EACCES);
    }));
    const auto locked = std::find(listed.begin(), listed.end(), at("tree/m"));
    ASSERT_NE(locked, listed.end());
    for (auto entry = listed.begin(); entry != listed.end(); ++entry) {
        SCOPED_TRACE(::testing::PrintToString(*entry));
        EXPECT_EQ(fs::exists(fs::path(std::string(entry->begin(), entry->end()))), entry >= locked);
    }
}

// Runs `check` in a forked child that may keep at most `extraDescriptors` descriptors beyond
// those open now (0: no limit), is killed after 20 seconds (a copy that hangs) and may write no
// file beyond 1 MiB (a copy that would fill the disk); true when the check returned true.
[[nodiscard]] bool passesInBoundedChild(const std::function<bool()>& check,
                                        std::size_t extraDescriptors = 0) {
    const std::size_t open = openDescriptors();
    const auto bound = [&] {
        ::alarm(20);
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit size{1 << 20, 1 << 20};
        const rlimit files{open + extraDescriptors, open + extraDescriptors};
        return ::setrlimit(RLIMIT_FSIZE, &size) == 0 &&
               (extraDescriptors == 0 || ::setrlimit(RLIMIT_NOFILE, &files) == 0);
    };
    return qor::testing::statusOfChild(bound, check) == 0;
}

// Every entry that was no directory used to be opened for reading and read to its end: a FIFO
// (or a link to one) held the copy in open for ever, and a link to /dev/zero wrote until the
// disk was full. Only regular files are read now; the rest is left out, as what cannot be read
// is.
TEST_F(DirectoryTreeTest, OnlyRegularFilesAreCopied) {
    const fs::path tree = root_ / "tree";
    fs::create_directories(tree / "sub");
    writeFile(tree / "plain", "plain", perms::owner_all);
    writeFile(tree / "sub" / "inner", "inner", perms::owner_all);
    ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
    fs::create_symlink(tree / "fifo", tree / "sub" / "to-fifo");
    fs::create_symlink("/dev/zero", tree / "zero");
    fs::create_symlink("/dev/null", tree / "sub" / "null");
    const std::map<std::string, std::string> expected{
        {"plain", "file:plain"}, {"sub", "dir"}, {"sub/inner", "file:inner"}};
    const fs::path copy = root_ / "copy";
    EXPECT_TRUE(passesInBoundedChild([&] {
        copyDirectory(wpath(tree), w(widen(copy.string() + "/")));
        return contentsOf(copy) == expected;
    }));
}

// Counts the opens of the files it watches, whoever opens them.
class OpenWatch {
public:
    OpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~OpenWatch() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    [[nodiscard]] bool watch(const fs::path& file) const {
        return fd_ >= 0 && ::inotify_add_watch(fd_, file.c_str(), IN_OPEN) >= 0;
    }
    // The opens reported since the last call.
    [[nodiscard]] int opens() const {
        int count = 0;
        alignas(inotify_event) char events[4096];
        for (ssize_t got; (got = ::read(fd_, events, sizeof events)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                count += (event->mask & IN_OPEN) != 0 ? 1 : 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return count;
    }

private:
    int fd_;
};

// The entries that were no regular file used to be opened before fstat told what they were:
// a FIFO's writer then saw a reader come and go, and a device acted on its open. What the
// listing or stat shows to be neither file nor directory is left out unopened now, in the
// source; and a FIFO planted at a destination name is replaced without being opened for
// writing (its reader held, so that such an open would succeed and be seen).
TEST_F(DirectoryTreeTest, FifosAndDevicesAreNeverOpened) {
    const fs::path tree = root_ / "tree";
    fs::create_directory(tree);
    writeFile(tree / "plain", "plain", perms::owner_all);
    ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
    fs::create_symlink(tree / "fifo", tree / "to-fifo");
    const bool device = ::mknod((tree / "null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
    const fs::path copy = root_ / "copy";
    fs::create_directory(copy);
    ASSERT_EQ(::mkfifo((copy / "plain").c_str(), 0600), 0);
    const int reader = ::open((copy / "plain").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const OpenWatch watch;
    ASSERT_TRUE(watch.watch(tree / "fifo"));
    ASSERT_TRUE(watch.watch(copy / "plain"));
    if (device) {
        ASSERT_TRUE(watch.watch(tree / "null"));
    }
    copyDirectory(wpath(tree), wpath(copy));
    EXPECT_EQ(watch.opens(), 0);
    ::close(reader);
    EXPECT_EQ(contentsOf(copy), (std::map<std::string, std::string>{{"plain", "file:plain"}}));
}

// A chain of `depth` directories each reached through a link from the one above: store/l<i>
// holds the file "f" (its number) and the link "next" to store/l<i+1>.
void makeLinkedChain(const fs::path& store, int depth) {
    for (int level = 0; level < depth; ++level) {
        const fs::path here = store / ("l" + std::to_string(level));
        fs::create_directories(here);
        writeFile(here / "f", std::to_string(level), perms::owner_all);
        if (level + 1 < depth) {
            fs::create_directory_symlink(store / ("l" + std::to_string(level + 1)), here / "next");
        }
    }
}

// How many levels of "next" lie below `top` whose "f" holds its level's number, read by
// descriptor.
[[nodiscard]] int linkedChainDepth(const fs::path& top) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int depth = 0;
    while (fd >= 0) {
        char bytes[16] = {};
        const int file = ::openat(fd, "f", O_RDONLY | O_CLOEXEC);
        const ssize_t got = file < 0 ? -1 : ::read(file, bytes, sizeof bytes - 1);
        if (file >= 0) {
            ::close(file);
        }
        if (got <= 0 || std::string(bytes) != std::to_string(depth)) {
            break;
        }
        ++depth;
        const int next = ::openat(fd, "next", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return depth;
}

// A directory entered through a link cannot be had again through "..", so the one above it
// used to stay open for the whole descent below: 400 levels reached through links under a
// limit of 96 more descriptors ran out of them, and the copy came out incomplete.
TEST_F(DirectoryTreeTest, LevelsReachedThroughLinksNeedNoMoreDescriptors) {
    constexpr int kDepth = 400;
    makeLinkedChain(root_ / "store", kDepth);
    const fs::path copy = root_ / "copy";
    EXPECT_TRUE(passesInBoundedChild(
        [&] {
            copyDirectory(wpath(root_ / "store" / "l0"), w(widen(copy.string() + "/")));
            return linkedChainDepth(copy) == kDepth;
        },
        96));
    // Descents deeper than the directories kept open, and the climbs back, leave nothing open.
    const std::size_t before = openDescriptors();
    removeDirectoryTree(widen(copy.string()).c_str());
    copyDirectory(wpath(root_ / "store" / "l0"), w(widen(copy.string() + "/")));
    EXPECT_EQ(linkedChainDepth(copy), kDepth);
    EXPECT_EQ(openDescriptors(), before);
}

// Every open of a directory of the source tree (the flags the copy opens its subdirectories
// with) made to fail with `code`, in a child of the test.
[[nodiscard]] bool failSubdirectoryOpens(int code) {
    constexpr std::int64_t kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    return qor::testing::failSystemCall(SYS_openat, code, kFlags);
}

// Every directory that could not be opened used to be taken for unreadable and skipped, so a
// lack of descriptors or memory made a copy that came out incomplete without a word. Only what
// the caller may not read (EACCES) and what is gone meanwhile (ENOENT) are skipped.
TEST_F(DirectoryTreeTest, OnlyWhatCannotBeReadIsSkipped) {
    fs::create_directories(root_ / "tree" / "sub");
    writeFile(root_ / "tree" / "f", "f", perms::owner_all);
    writeFile(root_ / "tree" / "sub" / "g", "g", perms::owner_all);
    for (const int code : {EACCES, ENOENT, EMFILE, ENFILE, ENOMEM}) {
        SCOPED_TRACE(code);
        const bool skipped = code == EACCES || code == ENOENT;
        const int status = qor::testing::statusOfChild(
            [code] { return failSubdirectoryOpens(code); },
            [&] {
                if (!skipped) {
                    return throwsAt<PosixError>(
                        [&] { copyDirectory(w(at("tree")), w(at("copy/"))); }, 417, code);
                }
                copyDirectory(w(at("tree")), w(at("copy/")));
                return readAll(root_ / "copy" / "f") == "f" && fs::is_empty(root_ / "copy" / "sub");
            });
        if (status == qor::testing::kNotPrepared) {
            GTEST_SKIP() << "no seccomp filter here";
        }
        EXPECT_EQ(status, 0);
        fs::remove_all(root_ / "copy");
    }
}

// Copying over an existing file used to replace it: the copy then had mode 0600, a new inode
// and the caller as owner, whatever the file had. A regular file of the caller's that no other
// name shares is rewritten in place now and keeps all that; one shared through a hard link, a
// FIFO and another account's file are still replaced, and nothing is written into them.
TEST_F(DirectoryTreeTest, OwnFilesInTheDestinationAreRewrittenInPlace) {
    const fs::path tree = root_ / "tree";
    fs::create_directory(tree);
    for (const char* name : {"own", "shared", "fifo", "theirs"}) {
        writeFile(tree / name, std::string("new ") + name, perms::owner_all);
    }
    const fs::path copy = root_ / "copy";
    fs::create_directory(copy);
    writeFile(copy / "own", "an older, longer text", perms::owner_all | perms::group_read);
    writeFile(root_ / "partner", "shared text", perms::owner_all);
    fs::create_hard_link(root_ / "partner", copy / "shared");
    ASSERT_EQ(::mkfifo((copy / "fifo").c_str(), 0644), 0);
    writeFile(copy / "theirs", "their text", perms::owner_all | perms::others_read);
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        ASSERT_EQ(::chown((copy / "theirs").c_str(), qor::testing::kNobody, qor::testing::kNobody),
                  0);
    }
    struct stat own {};
    ASSERT_EQ(::stat((copy / "own").c_str(), &own), 0);
    copyDirectory(wpath(tree), wpath(copy));
    struct stat after {};
    ASSERT_EQ(::stat((copy / "own").c_str(), &after), 0);
    EXPECT_EQ(readAll(copy / "own"), "new own");
    EXPECT_EQ(after.st_ino, own.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0740u);
    EXPECT_EQ(readAll(copy / "shared"), "new shared");
    EXPECT_EQ(readAll(root_ / "partner"), "shared text");
    EXPECT_TRUE(fs::is_regular_file(copy / "fifo"));
    EXPECT_EQ(readAll(copy / "fifo"), "new fifo");
    EXPECT_EQ(readAll(copy / "theirs"), "new theirs");
    if (asRoot) {
        struct stat theirs {};
        ASSERT_EQ(::stat((copy / "theirs").c_str(), &theirs), 0);
        EXPECT_EQ(theirs.st_uid, 0u);
        EXPECT_EQ(theirs.st_mode & 07777, 0600u & ~currentUmask());
    }
}

// Every link to a directory that the copy followed used to make it climb from the destination
// directory up to the root, to ask whether the destination lay inside the link's target: 200
// links at depth 300 cost some 60,000 opens of "..". The destination's ancestors are taken
// once now; the opens of ".." that are left are the climbs back out of the deep levels.
TEST_F(DirectoryTreeTest, LinksDeepInTheTreeCostNoClimbsToTheRoot) {
    const qor::testing::TraceableEnvironment traceable;
    if (const std::string why = qor::testing::whyNoStrace(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    constexpr int kDepth = 300;
    constexpr int kLinks = 200;
    makeDeepTree(root_ / "tree", kDepth, "leaf");
    fs::path bottom = root_ / "tree";
    for (int level = 0; level < kDepth; ++level) {
        bottom /= "d";
    }
    for (int link = 0; link < kLinks; ++link) {
        const fs::path target = root_ / "targets" / ("t" + std::to_string(link));
        fs::create_directories(target);
        writeFile(target / "f", std::to_string(link), perms::owner_all);
        fs::create_directory_symlink(target, bottom / ("link" + std::to_string(link)));
    }
    const fs::path log = root_ / "strace.log";
    ASSERT_EQ(
        qor::testing::runProgram({"strace", "-f", "-qq", "-o", log.string(), "-e", "trace=openat",
                                  qor::testing::kPathDriver, "copy", (root_ / "tree").string(),
                                  (root_ / "copy").string() + "/"}),
        0);
    std::ifstream calls(log);
    std::size_t climbs = 0;
    for (std::string call; std::getline(calls, call);) {
        climbs += call.find(", \"..\",") != std::string::npos ? 1 : 0;
    }
    EXPECT_LT(climbs, 2u * kDepth + 100) << "opens of \"..\"";
    EXPECT_EQ(readDeepTree(root_ / "copy"), std::make_pair(kDepth, std::string("leaf")));
    fs::path copiedBottom = root_ / "copy";
    for (int level = 0; level < kDepth; ++level) {
        copiedBottom /= "d";
    }
    EXPECT_EQ(readAll(copiedBottom / ("link" + std::to_string(kLinks - 1)) / "f"),
              std::to_string(kLinks - 1));
}

// A destination that the copy made used to be opened again by its path afterwards, so a
// neighbour who swapped it for a link in between had the copy written elsewhere. The
// descriptor its creation returns is what the copy writes through now: no open by that path
// succeeds, whether the destination is made at once (its path ends in "/") or with its first
// subdirectory.
TEST_F(DirectoryTreeTest, ADestinationMadeIsNeverOpenedAgainByItsPath) {
    const qor::testing::TraceableEnvironment traceable;
    if (const std::string why = qor::testing::whyNoStrace(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    fs::create_directories(root_ / "tree" / "sub");
    writeFile(root_ / "tree" / "sub" / "f", "f", perms::owner_all);
    const fs::path log = root_ / "strace.log";
    for (const char* given : {"copy/", "copy"}) {
        SCOPED_TRACE(given);
        const std::string destination = (root_ / given).string();
        ASSERT_EQ(qor::testing::runProgram({"strace", "-f", "-qq", "-o", log.string(), "-e",
                                            "trace=open,openat", qor::testing::kPathDriver, "copy",
                                            (root_ / "tree").string(), destination}),
                  0);
        EXPECT_EQ(readAll(root_ / "copy" / "sub" / "f"), "f");
        std::ifstream calls(log);
        std::size_t byPath = 0;
        const std::string named = "\"" + (root_ / "copy").string();
        for (std::string call; std::getline(calls, call);) {
            byPath +=
                call.find(named) != std::string::npos && call.find("= -1") == std::string::npos ? 1
                                                                                                : 0;
        }
        EXPECT_EQ(byPath, 0u) << "opens of the destination by its path";
        fs::remove_all(root_ / "copy");
    }
}

} // namespace
} // namespace vyn::qor::osdep
