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

#include <filesystem>
#include <map>
#include <string>

namespace vyn::qor::osdep {
namespace {

using qor::testing::contentsOf;
using qor::testing::FifoGate;
using qor::testing::OnInotifyEvent;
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

// The copy is held in the open of src/sub/a-fifo; meanwhile dst/sub becomes a link to the
// victim, which a copy that opened its targets by path would write into.
TEST_F(FileSystemRaceTest, CopyNeverWritesThroughADestinationDirectorySwappedForALink) {
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(run);
        const fs::path root = runRoot(run);
        const fs::path victim = makeVictim(root);
        fs::create_directories(root / "src" / "sub");
        fs::create_directories(root / "dst" / "sub");
        writeFile(root / "src" / "sub" / "z", "source z", perms::owner_all);
        const auto before = contentsOf(victim);
        FifoGate gate(
            root / "src" / "sub" / "a-fifo",
            [&] { swapForLink(root / "dst" / "sub", root / "aside", victim); }, "fifo bytes");
        try {
            copyDirectory(wpath(root / "src"), wpath(root / "dst"));
        } catch (const exception::Exception&) {
        }
        EXPECT_TRUE(gate.held());
        EXPECT_EQ(contentsOf(victim), before);
        EXPECT_EQ(readAll(root / "aside" / "z"), "source z");
    }
}

// The copy is held in the open of src/sub/a-fifo; meanwhile src/sub becomes a link to the
// victim, whose files a copy that went on by path would take for the source's.
TEST_F(FileSystemRaceTest, CopyNeverReadsThroughASourceDirectorySwappedForALink) {
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(run);
        const fs::path root = runRoot(run);
        const fs::path victim = makeVictim(root);
        fs::create_directories(root / "src" / "sub");
        writeFile(root / "src" / "sub" / "z", "source z", perms::owner_all);
        const auto before = contentsOf(victim);
        FifoGate gate(
            root / "src" / "sub" / "a-fifo",
            [&] { swapForLink(root / "src" / "sub", root / "aside", victim); }, "fifo bytes");
        WString destination = wpath(root / "dst");
        ensureTrailingSeparator(destination);
        try {
            copyDirectory(wpath(root / "src"), destination);
        } catch (const exception::Exception&) {
        }
        EXPECT_TRUE(gate.held());
        EXPECT_EQ(contentsOf(victim), before);
        EXPECT_EQ(readAll(root / "dst" / "sub" / "z"), "source z");
        EXPECT_EQ(readAll(root / "dst" / "sub" / "a-fifo"), "fifo bytes");
    }
}

// The copy is held in the open of src/a/fifo while the neighbour moves the destination into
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
        FifoGate gate(
            root / "src" / "a" / "fifo",
            [&] { fs::rename(root / "dst", root / "src" / "z" / "dst"); }, "fifo bytes");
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
                                                      {"a/fifo", "file:fifo bytes"},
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

} // namespace
} // namespace vyn::qor::osdep
