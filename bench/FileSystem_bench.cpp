// File copying, tree copying and removal (also of chains of directories 100, 1,000 and 5,000
// deep, and of 1,000 links to directories at the bottom of a chain 1,000 deep), and file
// finding, each against its std::filesystem counterpart on the same files in one
// run where std::filesystem can do the work. Names are "<case>/<implementation>"; the program
// ends with a table of std's time divided by ours (above 1: we are faster).
//
// Everything happens in one fresh directory under TMPDIR (or /tmp), removed at the end. File
// contents come from a fixed-seed generator.
#include "qor/osdep/path.h"

#include "bench/RatioReporter.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using vyn::qor::WString;
namespace osdep = vyn::qor::osdep;

// The tree the copy and removal rows work on: 2,000 small files in 50 directories.
constexpr int kDirectories = 50;
constexpr int kFilesPerDirectory = 40;
// Chains of directories, one small file at each level, for the rows that show the cost stays
// linear in the depth. std::filesystem walks by path, which the deepest exceeds.
constexpr int kDepths[] = {100, 1000, 5000};
constexpr int kDeepestForStd = 1000;
// Links to directories deep in a tree: every link a copy follows is checked against the
// destination's ancestors, which must not cost a climb to the root each time.
constexpr int kLinks = 1000;
constexpr int kLinkDepth = 1000;

[[nodiscard]] WString wide(const fs::path& p) {
    const std::string text = p.string();
    return WString(text.data(), static_cast<std::uint32_t>(text.size()));
}

void writeRandom(const fs::path& file, std::size_t size, std::mt19937& generator) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator() & 0xFF);
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

class Workspace {
public:
    Workspace() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qor-fs-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        root_ = pattern;
        std::mt19937 generator(20261230);
        for (const std::size_t size :
             {std::size_t{4096}, std::size_t{1} << 20, std::size_t{64} << 20}) {
            writeRandom(file(size), size, generator);
        }
        // 50 directories of 40 files of 64 to 2048 bytes.
        std::uniform_int_distribution<std::size_t> small(64, 2048);
        for (int d = 0; d < kDirectories; ++d) {
            const fs::path directory = tree() / ("dir" + std::to_string(d));
            fs::create_directories(directory);
            for (int f = 0; f < kFilesPerDirectory; ++f) {
                writeRandom(directory / ("file" + std::to_string(f)), small(generator), generator);
            }
        }
        for (const int depth : kDepths) {
            makeChain(deep(depth), depth, generator);
        }
        makeLinkedTree(generator);
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    ~Workspace() {
        // The deepest chain is beyond what a walk by path reaches.
        try {
            osdep::removeDirectoryTree(wide(root_).data());
        } catch (const std::exception&) {
            std::error_code ignored;
            fs::remove_all(root_, ignored);
        }
    }

    [[nodiscard]] fs::path file(std::size_t size) const {
        return root_ / ("source-" + std::to_string(size));
    }
    [[nodiscard]] fs::path copy() const { return root_ / "copy"; }
    [[nodiscard]] fs::path tree() const { return root_ / "tree"; }
    [[nodiscard]] fs::path treeCopy() const { return root_ / "tree-copy"; }
    [[nodiscard]] fs::path deep(int depth) const {
        return root_ / ("deep-" + std::to_string(depth));
    }
    [[nodiscard]] fs::path deepCopy() const { return root_ / "deep-copy"; }
    [[nodiscard]] fs::path linked() const { return root_ / "linked"; }

    // Made by descriptor: the deepest chain is longer than any path.
    static void makeChain(const fs::path& top, int depth, std::mt19937& generator) {
        fs::create_directories(top);
        int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::string bytes(256, '\0');
        for (int level = 0; level <= depth && fd >= 0; ++level) {
            for (char& byte : bytes) {
                byte = static_cast<char>(generator() & 0xFF);
            }
            const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (file < 0 || ::write(file, bytes.data(), bytes.size()) < 0 ||
                (level < depth && ::mkdirat(fd, "d", 0700) != 0)) {
                std::perror("deep tree");
                std::exit(1);
            }
            ::close(file);
            const int next =
                level < depth ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
            ::close(fd);
            fd = next;
        }
    }

private:
    // A chain kLinkDepth deep whose bottom holds kLinks links, each to a directory of its own
    // (outside the chain) with one 256-byte file.
    void makeLinkedTree(std::mt19937& generator) {
        makeChain(linked(), kLinkDepth, generator);
        fs::path bottom = linked();
        for (int level = 0; level < kLinkDepth; ++level) {
            bottom /= "d";
        }
        std::string bytes(256, '\0');
        for (int link = 0; link < kLinks; ++link) {
            const fs::path target = root_ / "link-targets" / ("t" + std::to_string(link));
            fs::create_directories(target);
            for (char& byte : bytes) {
                byte = static_cast<char>(generator() & 0xFF);
            }
            std::ofstream(target / "f", std::ios::binary) << bytes;
            fs::create_directory_symlink(target, bottom / ("link" + std::to_string(link)));
        }
    }

    fs::path root_;
};

Workspace* workspace = nullptr;

void copyFileQor(benchmark::State& state, std::size_t size) {
    const WString source = wide(workspace->file(size));
    const WString destination = wide(workspace->copy());
    for (auto _ : state) {
        osdep::copyFile(source, destination, true);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size));
}

void copyFileStd(benchmark::State& state, std::size_t size) {
    const fs::path source = workspace->file(size);
    for (auto _ : state) {
        fs::copy_file(source, workspace->copy(), fs::copy_options::overwrite_existing);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(size));
}

// Each copy goes into a fresh, missing destination; removing the last one is not timed.
void copyTreeQor(benchmark::State& state) {
    const WString source = wide(workspace->tree());
    WString destination = wide(workspace->treeCopy());
    osdep::ensureTrailingSeparator(destination);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(workspace->treeCopy());
        state.ResumeTiming();
        osdep::copyDirectory(source, destination);
    }
}

void copyTreeStd(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(workspace->treeCopy());
        state.ResumeTiming();
        fs::copy(workspace->tree(), workspace->treeCopy(), fs::copy_options::recursive);
    }
}

// Each removal takes a fresh copy of the tree, made while the clock is stopped.
void removeTreeQor(benchmark::State& state) {
    const WString tree = wide(workspace->treeCopy());
    fs::remove_all(workspace->treeCopy());
    for (auto _ : state) {
        state.PauseTiming();
        fs::copy(workspace->tree(), workspace->treeCopy(), fs::copy_options::recursive);
        state.ResumeTiming();
        osdep::removeDirectoryTree(tree.data());
    }
}

void removeTreeStd(benchmark::State& state) {
    fs::remove_all(workspace->treeCopy());
    for (auto _ : state) {
        state.PauseTiming();
        fs::copy(workspace->tree(), workspace->treeCopy(), fs::copy_options::recursive);
        state.ResumeTiming();
        fs::remove_all(workspace->treeCopy());
    }
}

// Runs `step`; a failure (a path too long for the code under test, say) ends the row with the
// exception's text instead of the program.
template <class Step>
[[nodiscard]] bool attempt(benchmark::State& state, Step step) {
    try {
        step();
        return true;
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return false;
    }
}

void removeDeepCopy() {
    WString copy = wide(workspace->deepCopy());
    if (fs::exists(workspace->deepCopy())) {
        osdep::removeDirectoryTree(copy.data());
    }
}

void copyDeepQor(benchmark::State& state, const fs::path& from) {
    const WString source = wide(from);
    WString destination = wide(workspace->deepCopy());
    osdep::ensureTrailingSeparator(destination);
    for (auto _ : state) {
        state.PauseTiming();
        const bool cleared = attempt(state, removeDeepCopy);
        state.ResumeTiming();
        if (!cleared || !attempt(state, [&] { osdep::copyDirectory(source, destination); })) {
            break;
        }
    }
}

void copyDeepStd(benchmark::State& state, const fs::path& from) {
    for (auto _ : state) {
        state.PauseTiming();
        const bool cleared = attempt(state, removeDeepCopy);
        state.ResumeTiming();
        if (!cleared || !attempt(state, [&] {
                fs::copy(from, workspace->deepCopy(), fs::copy_options::recursive);
            })) {
            break;
        }
    }
}

// Each removal takes a fresh copy of the chain, made with the clock stopped.
template <class Remove>
void removeDeep(benchmark::State& state, const fs::path& from, Remove remove) {
    const WString source = wide(from);
    WString destination = wide(workspace->deepCopy());
    osdep::ensureTrailingSeparator(destination);
    for (auto _ : state) {
        state.PauseTiming();
        const bool made = attempt(state, [&] {
            removeDeepCopy();
            osdep::copyDirectory(source, destination);
        });
        state.ResumeTiming();
        if (!made || !attempt(state, remove)) {
            break;
        }
    }
}

void removeDeepQor(benchmark::State& state, const fs::path& from) {
    const WString copy = wide(workspace->deepCopy());
    removeDeep(state, from, [&] { osdep::removeDirectoryTree(copy.data()); });
}

void removeDeepStd(benchmark::State& state, const fs::path& from) {
    removeDeep(state, from, [] { fs::remove_all(workspace->deepCopy()); });
}

// std's time divided by ours for each case that both ran.
class FileSystemRatios : public vyn::bench::RatioReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-24s %14s %14s %10s\n", "case", "qor", "std", "std/qor");
        for (const auto& [key, byImplementation] : times()) {
            const double ours = timeOf(byImplementation, "qor");
            const double theirs = timeOf(byImplementation, "std");
            if (ours > 0 && theirs > 0) {
                std::printf("%-24s %14.0f %14.0f %10.2f\n", key.c_str(), ours, theirs,
                            theirs / ours);
            }
        }
    }
};

template <class Run>
void registerOne(const std::string& name, Run run) {
    benchmark::RegisterBenchmark(name.c_str(), run)->Unit(benchmark::kMicrosecond);
}

template <class Qor, class Std>
void registerPair(const std::string& name, Qor qor, Std standard) {
    registerOne(name + "/qor", qor);
    registerOne(name + "/std", standard);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Workspace space;
    workspace = &space;
    for (const std::size_t size :
         {std::size_t{4096}, std::size_t{1} << 20, std::size_t{64} << 20}) {
        registerPair(
            "copy_file_" + std::to_string(size >> 10) + "KiB",
            [size](benchmark::State& state) { copyFileQor(state, size); },
            [size](benchmark::State& state) { copyFileStd(state, size); });
    }
    registerPair("copy_tree_2000", copyTreeQor, copyTreeStd);
    registerPair("remove_tree_2000", removeTreeQor, removeTreeStd);
    const auto registerDeep = [](const std::string& name, const fs::path& from, bool withStd) {
        const auto copyQor = [from](benchmark::State& state) { copyDeepQor(state, from); };
        const auto copyStd = [from](benchmark::State& state) { copyDeepStd(state, from); };
        const auto removeQor = [from](benchmark::State& state) { removeDeepQor(state, from); };
        const auto removeStd = [from](benchmark::State& state) { removeDeepStd(state, from); };
        if (withStd) {
            registerPair("copy_" + name, copyQor, copyStd);
            registerPair("remove_" + name, removeQor, removeStd);
        } else {
            registerOne("copy_" + name + "/qor", copyQor);
            registerOne("remove_" + name + "/qor", removeQor);
        }
    };
    for (const int depth : kDepths) {
        registerDeep("depth_" + std::to_string(depth), workspace->deep(depth),
                     depth <= kDeepestForStd);
    }
    registerDeep("links_" + std::to_string(kLinks) + "_at_depth_" + std::to_string(kLinkDepth),
                 workspace->linked(), true);
    FileSystemRatios reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
