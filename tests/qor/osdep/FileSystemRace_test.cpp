// The tree operations and copyFile raced by a neighbour that swaps a directory for a link to a
// victim (or plants a file) at the worst moment, many times over: whatever the operation then
// reports, the victim is never touched.
#include "qor/DetailedException.h"
#include "qor/Exception.h"
#include "qor/osdep/path.h"

#include "tests/qor/osdep/FileSystemTestSupport.h"
#include "tests/support/RaceHarness.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>

namespace vyn::qor::osdep {
namespace {

using qor::testing::contentsOf;
using qor::testing::FifoGate;
using qor::testing::LeaseGate;
using qor::testing::OnInotifyEvent;
using qor::testing::OpenPermissionGate;
using qor::testing::readAll;
using qor::testing::swapForLink;
using qor::testing::wpath;
using qor::testing::writeFile;
namespace fs = std::filesystem;
using perms = fs::perms;

constexpr int kRuns = 20;

class FileSystemRaceTest : public qor::testing::TemporaryDirectoryTest {
protected:
    // A fresh root per run, so that what one run left cannot decide the next.
    [[nodiscard]] fs::path runRoot(int run) const {
        const fs::path root = root_ / ("run" + std::to_string(run));
        fs::create_directory(root);
        return root;
    }

    // The victim: a directory the operation was never given, with a file and an empty
    // subdirectory (an empty one is what a removal through a link would take first).
    static fs::path makeVictim(const fs::path& root) {
        const fs::path victim = root / "victim";
        fs::create_directories(victim / "big");
        writeFile(victim / "z", "victim z", perms::owner_all);
        return victim;
    }
};

// The removal empties tree/a/big; at its first deletion tree/a becomes a link to the victim,
// whose big/ a removal that went back by path would delete.
TEST_F(FileSystemRaceTest, RemovalNeverEntersADirectorySwappedForALink) {
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(run);
        const fs::path root = runRoot(run);
        const fs::path victim = makeVictim(root);
        const fs::path big = root / "tree" / "a" / "big";
        fs::create_directories(big);
        for (int i = 0; i < 2000; ++i) {
            writeFile(big / ("f" + std::to_string(i)), "x", perms::owner_all);
        }
        const auto before = contentsOf(victim);
        OnInotifyEvent swap(big, IN_DELETE,
                            [&] { swapForLink(root / "tree" / "a", root / "aside", victim); });
        try {
            removeDirectoryTree(wpath(root / "tree").data());
        } catch (const exception::Exception&) {
            // Reporting the swap is fine; touching the victim is not.
        }
        EXPECT_TRUE(swap.fired());
        EXPECT_EQ(contentsOf(victim), before);
    }
}

// The copy is held in the open of src/sub/a, which another process holds a lease on;
// meanwhile dst/sub becomes a link to the victim, which a copy that opened its targets by path
// would write into.
TEST_F(FileSystemRaceTest, CopyNeverWritesThroughADestinationDirectorySwappedForALink) {
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(run);
        const fs::path root = runRoot(run);
        const fs::path victim = makeVictim(root);
        fs::create_directories(root / "src" / "sub");
        fs::create_directories(root / "dst" / "sub");
        writeFile(root / "src" / "sub" / "a", "source a", perms::owner_all);
        writeFile(root / "src" / "sub" / "z", "source z", perms::owner_all);
        const auto before = contentsOf(victim);
        LeaseGate gate(root / "src" / "sub" / "a",
                       [&] { swapForLink(root / "dst" / "sub", root / "aside", victim); });
        try {
            copyDirectory(wpath(root / "src"), wpath(root / "dst"));
        } catch (const exception::Exception&) {
        }
        EXPECT_TRUE(gate.held());
        EXPECT_EQ(contentsOf(victim), before);
        EXPECT_EQ(readAll(root / "aside" / "a"), "source a");
        EXPECT_EQ(readAll(root / "aside" / "z"), "source z");
    }
}

// The copy is held in the open of src/sub/a; meanwhile src/sub becomes a link to the victim,
// whose files a copy that went on by path would take for the source's.
TEST_F(FileSystemRaceTest, CopyNeverReadsThroughASourceDirectorySwappedForALink) {
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(run);
        const fs::path root = runRoot(run);
        const fs::path victim = makeVictim(root);
        fs::create_directories(root / "src" / "sub");
        writeFile(root / "src" / "sub" / "a", "source a", perms::owner_all);
        writeFile(root / "src" / "sub" / "z", "source z", perms::owner_all);
        const auto before = contentsOf(victim);
        LeaseGate gate(root / "src" / "sub" / "a",
                       [&] { swapForLink(root / "src" / "sub", root / "aside", victim); });
        WString destination = wpath(root / "dst");
        ensureTrailingSeparator(destination);
        try {
            copyDirectory(wpath(root / "src"), destination);
        } catch (const exception::Exception&) {
        }
        EXPECT_TRUE(gate.held());
        EXPECT_EQ(contentsOf(victim), before);
        EXPECT_EQ(readAll(root / "dst" / "sub" / "z"), "source z");
        EXPECT_EQ(readAll(root / "dst" / "sub" / "a"), "source a");
    }
}

// The copy is held in the open of src/a/file while the neighbour moves the destination into
// src/z, which the copy reaches next: a copy that only looked before it began would then copy
// the destination into itself level after level, without end. The file dst/z/dst stops such a
// copy at its second level, so that it fails here instead of filling the disk.
TEST_F(FileSystemRaceTest, CopyRefusesADestinationMovedIntoTheSourceMeanwhile) {
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(run);
        const fs::path root = runRoot(run);
        fs::create_directories(root / "src" / "a");
        fs::create_directories(root / "src" / "z");
        fs::create_directories(root / "dst" / "z");
        writeFile(root / "dst" / "z" / "dst", "in the way", perms::owner_all);
        writeFile(root / "src" / "a" / "file", "source file", perms::owner_all);
        LeaseGate gate(root / "src" / "a" / "file",
                       [&] { fs::rename(root / "dst", root / "src" / "z" / "dst"); });
        bool refused = false;
        try {
            copyDirectory(wpath(root / "src"), wpath(root / "dst"));
        } catch (const exception::InvalidArgument& error) {
            refused = error.line() == 1300;
        } catch (const exception::Exception&) {
        }
        EXPECT_TRUE(gate.held());
        EXPECT_TRUE(refused);
        const fs::path moved = root / "src" / "z" / "dst";
        EXPECT_EQ(contentsOf(moved),
                  (std::map<std::string, std::string>{{"a", "dir"},
                                                      {"a/file", "file:source file"},
                                                      {"z", "dir"},
                                                      {"z/dst", "file:in the way"}}));
    }
}

// copyFile without overwrite is held in the open of its source, a FIFO; meanwhile the
// destination appears, as a file or as a link to the victim's file. It must stay as it came.
TEST_F(FileSystemRaceTest, CopyFileWithoutOverwriteLeavesAFileThatAppearedAlone) {
    for (const bool asLink : {false, true}) {
        for (int run = 0; run < kRuns; ++run) {
            SCOPED_TRACE(::testing::Message() << "link " << asLink << ", run " << run);
            const fs::path root = runRoot(run * 2 + (asLink ? 1 : 0));
            const fs::path victim = makeVictim(root);
            const fs::path destination = root / "destination";
            const auto before = contentsOf(victim);
            FifoGate gate(
                root / "source",
                [&] {
                    if (asLink) {
                        fs::create_symlink(victim / "z", destination);
                    } else {
                        writeFile(destination, "theirs", perms::owner_all);
                    }
                },
                "our bytes");
            bool refused = false;
            try {
                copyFile(wpath(root / "source"), wpath(destination), false);
            } catch (const exception::FileAlreadyExists& error) {
                refused = error.line() == 1254;
            }
            EXPECT_TRUE(gate.held());
            EXPECT_TRUE(refused);
            EXPECT_EQ(contentsOf(victim), before);
            EXPECT_EQ(readAll(destination), asLink ? "victim z" : "theirs");
        }
    }
}

// The removal empties up/tree through its descriptor; when it enters the subdirectory gate,
// it is held there (fanotify's open permission) while the neighbour, who may write root,
// either makes up a link to elsewhere, which holds an empty tree/ of its own, or puts a fresh
// empty directory at up/tree. A removal that went back to the top by path at the end would
// remove that other directory and report success. The swap is over before the walk goes on,
// however the entries are ordered or the machine is loaded.
TEST_F(FileSystemRaceTest, RemovalTakesTheTopOnlyFromWhereItWasEmptied) {
    struct Case {
        const char* what;
        void (*swap)(const fs::path& root);
        // Where the emptied directory is then, and whether the removal takes it from there.
        const char* emptied;
        bool removed;
        std::int32_t line;
    };
    const Case cases[] = {
        {"a directory above the top swapped for a link",
         [](const fs::path& root) { swapForLink(root / "up", root / "aside", root / "elsewhere"); },
         "aside/tree", true, 0},
        // The name no longer holds what was emptied: nothing is removed, and the removal says
        // so.
        {"the top itself replaced by another directory",
         [](const fs::path& root) {
             fs::rename(root / "up" / "tree", root / "up" / "moved");
             fs::create_directory(root / "up" / "tree");
         },
         "up/moved", false, 635},
    };
    int run = 0;
    for (const Case& test : cases) {
        for (int attempt = 0; attempt < kRuns; ++attempt, ++run) {
            SCOPED_TRACE(::testing::Message() << test.what << ", run " << attempt);
            const fs::path root = runRoot(run);
            const fs::path tree = root / "up" / "tree";
            fs::create_directories(tree / "gate");
            fs::create_directories(root / "elsewhere" / "tree");
            for (int i = 0; i < 20; ++i) {
                writeFile(tree / ("f" + std::to_string(i)), "x", perms::owner_all);
                writeFile(tree / "gate" / ("f" + std::to_string(i)), "x", perms::owner_all);
            }
            std::optional<OpenPermissionGate> swap;
            try {
                swap.emplace(tree / "gate", [&] { test.swap(root); });
            } catch (const std::system_error& error) {
                GTEST_SKIP() << "no fanotify open permission here: " << error.what();
            }
            std::int32_t line = 0;
            try {
                removeDirectoryTree(wpath(tree).data());
            } catch (const exception::Exception& error) {
                line = error.line();
            }
            ASSERT_TRUE(swap->held());
            EXPECT_EQ(line, test.line);
            EXPECT_TRUE(fs::is_empty(root / "elsewhere" / "tree"));
            EXPECT_EQ(fs::exists(root / test.emptied), !test.removed);
            // What the name holds now (the link's target, or the directory put there) stays.
            EXPECT_TRUE(fs::is_directory(root / "up" / "tree"));
        }
    }
}

// A move across file systems is held in the open of its source, which another process holds a
// lease on, after it made its staging file beside the destination; meanwhile the neighbour
// swaps that file for a link to the victim. A move that wrote the staging file by its name
// would overwrite the victim and rename the link to the destination.
TEST_F(FileSystemRaceTest, MoveNeverWritesThroughAStagingFileSwappedForALink) {
    const qor::testing::SecondFileSystem second(root_);
    if (second.path().empty()) {
        GTEST_SKIP() << qor::testing::kNoSecondFileSystem;
    }
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(run);
        const fs::path root = runRoot(run);
        const fs::path victim = makeVictim(root);
        const fs::path there = second.path() / ("run" + std::to_string(run));
        fs::create_directory(there);
        writeFile(root / "source", "moved bytes", perms::owner_all);
        const auto before = contentsOf(victim);
        LeaseGate gate(root / "source", [&] {
            for (const fs::directory_entry& entry : fs::directory_iterator(there)) {
                swapForLink(entry.path(), there / "aside", victim / "z");
            }
        });
        try {
            moveFile(wpath(root / "source"), wpath(there / "destination"));
        } catch (const exception::Exception&) {
        }
        EXPECT_TRUE(gate.held());
        EXPECT_EQ(contentsOf(victim), before);
        EXPECT_FALSE(fs::is_symlink(there / "destination"));
        // Nothing lost: the bytes are under the source's name or the destination's.
        const fs::path holder =
            fs::exists(root / "source") ? root / "source" : there / "destination";
        EXPECT_EQ(readAll(holder), "moved bytes");
    }
}

} // namespace
} // namespace vyn::qor::osdep
