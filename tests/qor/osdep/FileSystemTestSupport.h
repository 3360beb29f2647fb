// Helpers for the file-system tests: wide and narrow paths under the test's directory, trees
// of files and links, checks of a thrown exception's type and location, and a child process
// that runs a check without root's privileges.
#pragma once

#include "qor/Exception.h"
#include "qor/StringBase.h"
#include "qor/osdep/OSException.h"
#include "qor/osdep/WStringList.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace vyn::qor::testing {

namespace fs = std::filesystem;

inline constexpr char kPathFile[] = "qor/osdep/path";
inline constexpr char kFindFilesFile[] = "qor/osdep/FindFiles";
inline constexpr char kBinaryFileFile[] = "qor/osdep/BinaryFile";

// The uid and gid that a privilege-dropping child takes.
inline constexpr uid_t kNobody = 65534;

[[nodiscard]] inline std::wstring wide(const WString& s) {
    return std::wstring(s.data(), s.size());
}
[[nodiscard]] inline WString w(const std::wstring& s) {
    return WString(s.data(), static_cast<std::uint32_t>(s.size()));
}
// Paths here are ASCII (or chosen bytes for the locale tests): one wide element per byte.
[[nodiscard]] inline std::wstring widen(const std::string& s) {
    std::wstring out;
    for (const char c : s) {
        out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    }
    return out;
}
[[nodiscard]] inline WString wpath(const fs::path& p) {
    return w(widen(p.string()));
}
[[nodiscard]] inline std::vector<std::wstring> wideList(const osdep::WStringList& list) {
    std::vector<std::wstring> out;
    for (const WString& s : list) {
        out.push_back(wide(s));
    }
    return out;
}

[[nodiscard]] inline std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a directory holds, read without following links: relative path -> "file:<bytes>",
// "dir" or "link:<text>".
[[nodiscard]] inline std::map<std::string, std::string> contentsOf(const fs::path& top) {
    std::map<std::string, std::string> found;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string name = fs::relative(it->path(), top).string();
        if (it->is_symlink()) {
            found[name] = "link:" + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            found[name] = "dir";
        } else {
            found[name] = "file:" + readAll(it->path());
        }
    }
    return found;
}

inline void writeFile(const fs::path& file, const std::string& contents, fs::perms mode) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
    fs::permissions(file, mode);
}

[[nodiscard]] inline std::uint32_t modeOf(const fs::path& p) {
    struct stat status {};
    return ::lstat(p.c_str(), &status) == 0 ? status.st_mode & 07777 : 0xFFFFFFFF;
}

// Runs `call`, which must throw E recording `line` and `file`; `more` checks the rest of it.
template <class E, class Call, class More>
void expectThrowAt(Call call, std::int32_t line, const char* file, More more) {
    try {
        call();
        ADD_FAILURE() << "nothing thrown; expected line " << line;
    } catch (const E& error) {
        EXPECT_EQ(error.line(), line);
        EXPECT_STREQ(error.file(), file);
        more(error);
    }
}

template <class E, class Call>
void expectThrowAt(Call call, std::int32_t line, const char* file = kPathFile) {
    expectThrowAt<E>(call, line, file, [](const E&) {});
}

// As expectThrowAt for an exception that carries an error number, which must be `code`.
template <class E, class Call>
void expectErrorAt(Call call, std::int32_t line, int code, const char* file = kPathFile) {
    expectThrowAt<E>(call, line, file,
                     [code](const E& error) { EXPECT_EQ(error.osErrorCode(), code); });
}

// A scope whose working directory is another one.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const fs::path& path) : saved_(fs::current_path()) {
        fs::current_path(path);
    }
    ~WorkingDirectory() { fs::current_path(saved_); }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    fs::path saved_;
};

// Sets (or, for a null value, clears) an environment variable for one scope and restores what
// was there.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            saved_ = old;
        }
        apply(value);
    }
    ~ScopedEnvironment() { apply(saved_ ? saved_->c_str() : nullptr); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    void apply(const char* value) const {
        if (value == nullptr) {
            ::unsetenv(name_.c_str());
        } else {
            ::setenv(name_.c_str(), value, 1);
        }
    }
    std::string name_;
    std::optional<std::string> saved_;
};

// The exit status of a forked child that runs `prepare` (its set-up: dropped privileges,
// limits, a filter) and then `check`: 0 when the check returned true, 1 when it returned false
// or threw, kNotPrepared when `prepare` returned false; -1 when the child did not exit (it was
// killed: a timeout, say).
inline constexpr int kNotPrepared = 2;
[[nodiscard]] inline int statusOfChild(const std::function<bool()>& prepare,
                                       const std::function<bool()>& check) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (!prepare()) {
            ::_exit(kNotPrepared);
        }
        bool passed = false;
        try {
            passed = check();
        } catch (...) {
            passed = false;
        }
        ::_exit(passed ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Runs `check` in a forked child with real, effective and saved uid and gid 65534 and no
// supplementary groups; true when the check returned true. Permission denials do not apply
// to root, so tests of them run here; the caller skips when not root.
[[nodiscard]] inline bool runWithoutPrivileges(const std::function<bool()>& check) {
    const auto drop = [] {
        return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
               ::setresuid(kNobody, kNobody, kNobody) == 0;
    };
    return statusOfChild(drop, check) == 0;
}

// Installs a seccomp filter on the calling process (a child of the test) that makes the
// system call `number` fail with `code`: every such call, or only those whose third argument
// is `thirdArgument` when that is not negative. False when it cannot be installed (under an
// emulator, say).
[[nodiscard]] inline bool failSystemCall(long number, int code, std::int64_t thirdArgument = -1) {
    const auto fail = static_cast<std::uint32_t>(SECCOMP_RET_ERRNO) |
                      (static_cast<std::uint32_t>(code) & SECCOMP_RET_DATA);
    std::vector<sock_filter> program{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0,
                 static_cast<std::uint8_t>(thirdArgument < 0 ? 1 : 3))};
    if (thirdArgument >= 0) {
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])));
        program.push_back(
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(thirdArgument), 0, 1));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, fail));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// True when `call` throws E recording `line`, with error number `code` unless it is 0; for
// checks in a child, where GoogleTest's assertions would not reach the parent.
template <class E, class Call>
[[nodiscard]] bool throwsAt(Call call, std::int32_t line, int code = 0) {
    try {
        call();
    } catch (const E& error) {
        if constexpr (std::is_base_of_v<osdep::OSException, E>) {
            if (code != 0 && error.osErrorCode() != code) {
                return false;
            }
        }
        return error.line() == line;
    } catch (...) {
    }
    return false;
}

// Runs the program `arguments[0]` (looked up in PATH) with the rest as its arguments and
// waits for it; its exit status, or -1 when it could not be run or did not exit.
[[nodiscard]] inline int runProgram(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// The environment a program run under strace needs: LeakSanitizer cannot work under ptrace,
// so a sanitized build's leak check is left out there (its other checks stay).
class TraceableEnvironment {
public:
    TraceableEnvironment()
        : asan_("ASAN_OPTIONS", (current("ASAN_OPTIONS") + ":detect_leaks=0").c_str()) {}

private:
    [[nodiscard]] static std::string current(const char* name) {
        const char* value = std::getenv(name);
        return value == nullptr ? std::string() : std::string(value);
    }
    ScopedEnvironment asan_;
};

// The program the strace tests run (tests/qor/osdep/path_driver), or null in a cross-build,
// where strace would see the emulator's system calls instead of the library's.
#ifdef QOR_PATH_DRIVER
inline constexpr const char* kPathDriver = QOR_PATH_DRIVER;
#else
inline constexpr const char* kPathDriver = nullptr;
#endif

// Why the strace tests cannot run here, or the empty text when they can.
[[nodiscard]] inline std::string whyNoStrace() {
    if (kPathDriver == nullptr) {
        return "cross-built: strace would trace the emulator";
    }
    if (runProgram({"strace", "-qq", "-o", "/dev/null", "-e", "trace=none", "true"}) != 0) {
        return "strace cannot trace a child here";
    }
    return std::string();
}

// A second file system for moves across file systems: a tmpfs mounted at `root`/other when
// the test runs as root, otherwise a fresh directory in /dev/shm when that is another file
// system than `root`'s; none (an empty path) when neither can be had.
class SecondFileSystem {
public:
    explicit SecondFileSystem(const fs::path& root) : mountPoint_(root / "other") {
        fs::create_directory(mountPoint_);
        if (::mount("qor-test", mountPoint_.c_str(), "tmpfs", 0, "size=64m,mode=0700") == 0) {
            mounted_ = true;
            path_ = mountPoint_;
        } else if (deviceOf("/dev/shm") != 0 && deviceOf("/dev/shm") != deviceOf(root)) {
            char pattern[] = "/dev/shm/qor-test-XXXXXX";
            if (::mkdtemp(pattern) != nullptr) {
                path_ = pattern;
            }
        }
    }
    ~SecondFileSystem() {
        if (mounted_) {
            ::umount2(mountPoint_.c_str(), MNT_DETACH);
        } else if (!path_.empty()) {
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }
    SecondFileSystem(const SecondFileSystem&) = delete;
    SecondFileSystem& operator=(const SecondFileSystem&) = delete;

    // Empty when there is none.
    [[nodiscard]] const fs::path& path() const noexcept { return path_; }

    [[nodiscard]] static dev_t deviceOf(const fs::path& p) {
        struct stat status {};
        return ::stat(p.c_str(), &status) == 0 ? status.st_dev : 0;
    }

private:
    fs::path mountPoint_;
    fs::path path_;
    bool mounted_ = false;
};

inline constexpr char kNoSecondFileSystem[] =
    "no second file system: not root (no tmpfs) and /dev/shm is on the same one";

} // namespace vyn::qor::testing
