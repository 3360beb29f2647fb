// Files whose inode numbers do not fit 32 bits, as some file systems hand them out: a
// directory tree seen through an overlay mount (with xino, which puts the layer's number into
// the inode's top bits), in a child process with a mount table of its own, so that nothing is
// left mounted whatever the check does.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace vyn::qor::testing {

struct LargeInodeRun {
    // False when the overlay could not be set up: not root, no overlay file system, or inode
    // numbers that fit 32 bits after all; `skipped` then says why.
    bool ran = false;
    bool passed = false;
    std::string skipped;
};

// Mounts `lower` at `mounted` (an empty directory), with an upper layer on a tmpfs at
// `scratch` (another empty directory), checks that the inode number of `probe` (a file below
// `mounted`, which only the lower layer holds) is beyond 32 bits, and runs `check` in the child:
// passed is its answer (false when it throws).
[[nodiscard]] LargeInodeRun runOnLargeInodes(const std::filesystem::path& lower,
                                             const std::filesystem::path& mounted,
                                             const std::filesystem::path& scratch,
                                             const std::filesystem::path& probe,
                                             const std::function<bool()>& check);

} // namespace vyn::qor::testing
