// A fresh directory for a benchmark's files under TMPDIR (or /tmp), so that a run can be moved
// to another file system (TMPDIR=/dev/shm) without touching the program.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vyn::bench {

// Made with mkdtemp from "<prefix>-XXXXXX"; the program ends when that fails.
inline std::filesystem::path freshDirectory(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return pattern;
}

} // namespace vyn::bench
