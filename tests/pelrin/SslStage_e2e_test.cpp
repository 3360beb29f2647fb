// The built pelrin run as a child process under a simulated "webserv" account (nss_wrapper)
// with stand-in SSL initialisation libraries found through LD_LIBRARY_PATH.
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vyn::pelrin {
namespace {

const std::string kStandInRoot = PELRIN_STANDIN_ROOT;
constexpr char kLibraryFile[] = "libvynsslinit.so.13";
constexpr char kUnloaded[] = "[stand-in] unloaded\n";

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);) {
        parts.push_back(part);
    }
    return parts;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Outcome {
    int status = -1; // exit status, or -1 after a signal
    int signal = 0;
    std::string out;
    std::string err;
    std::string log;
};

// A minimal runner: the child's output goes to files, so nothing can block on a full pipe.
class PelrinRun : public qor::testing::TempDirectoryTest {
protected:
    void SetUp() override {
        TempDirectoryTest::SetUp();
        if (std::string(PELRIN_NSS_WRAPPER).empty()) {
            GTEST_SKIP() << "libnss_wrapper not found; install libnss-wrapper";
        }
        std::ofstream(root_ / "passwd") << "webserv:x:" << ::getuid() << ':' << ::getgid()
                                        << ":Web server:/nonexistent:/bin/false\n";
        std::ofstream(root_ / "group") << "webserv:x:" << ::getgid() << ":\n";
    }

    Outcome run(const std::string& libraryDirectory) const {
        const std::string log = (root_ / "calls.log").string();
        const std::vector<std::string> guest = {"LD_PRELOAD=" PELRIN_NSS_WRAPPER,
                                                "LD_LIBRARY_PATH=" + libraryDirectory};
        std::vector<std::string> environment = {"NSS_WRAPPER_PASSWD=" + (root_ / "passwd").string(),
                                                "NSS_WRAPPER_GROUP=" + (root_ / "group").string(),
                                                "VYNSSLINIT_TEST_LOG=" + log};
        for (const char* passed : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "PATH"}) {
            if (const char* value = std::getenv(passed)) {
                environment.push_back(std::string(passed) + "=" + value);
            }
        }
        std::vector<std::string> command = split(PELRIN_TEST_EMULATOR, '|');
        if (command.empty()) {
            environment.insert(environment.end(), guest.begin(), guest.end());
        } else {
            for (const std::string& variable : guest) {
                command.insert(command.end(), {"-E", variable});
            }
        }
        command.push_back(PELRIN_EXECUTABLE);
        command.push_back("ignored-argument");

        Outcome outcome;
        const int status = spawn(command, environment);
        if (WIFEXITED(status)) {
            outcome.status = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            outcome.signal = WTERMSIG(status);
        }
        outcome.out = readFile((root_ / "stdout").string());
        outcome.err = readFile((root_ / "stderr").string());
        outcome.log = readFile(log);
        return outcome;
    }

private:
    static std::vector<char*> pointers(std::vector<std::string>& strings) {
        std::vector<char*> result;
        for (std::string& s : strings) {
            result.push_back(s.data());
        }
        result.push_back(nullptr);
        return result;
    }

    int spawn(std::vector<std::string> command, std::vector<std::string> environment) const {
        const std::string out = (root_ / "stdout").string();
        const std::string err = (root_ / "stderr").string();
        std::vector<char*> argv = pointers(command);
        std::vector<char*> envp = pointers(environment);
        const pid_t child = ::fork();
        if (child == 0) {
            const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (outFd < 0 || errFd < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) {
                ::_exit(126);
            }
            ::execvpe(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        int status = 0;
        EXPECT_GT(child, 0);
        while (child > 0 && ::waitpid(child, &status, 0) < 0) {
        }
        return status;
    }
};

std::string standIn(const std::string& name) {
    return kStandInRoot + "/" + name;
}

// The text the dynamic loader gives for the lookup pelrin makes, asked for directly.
std::string loaderTextForMissing(const std::string& directory, const char* symbol) {
    const std::string path = directory + "/" + kLibraryFile;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) {
        ADD_FAILURE() << ::dlerror();
        return "";
    }
    static_cast<void>(::dlerror());
    const bool found = ::dlsym(handle, symbol) != nullptr;
    const char* text = ::dlerror();
    std::string result = found || text == nullptr ? "" : text;
    ::dlclose(handle);
    return result;
}

TEST_F(PelrinRun, ReportsEachOutcomeOfTheStage) {
    const std::string prefix = "[Pelrin] std::exception: ";
    struct Case {
        const char* standIn;
        int status;
        std::string err;
        std::string log;
    };
    const Case cases[] = {
        {"returns-1", 0, kUnloaded, "init\nuninit\nunloaded\n"},
        {"returns-7", 0, kUnloaded, "init\nuninit\nunloaded\n"},
        {"returns-minus-1", 0, kUnloaded, "init\nuninit\nunloaded\n"},
        {"returns-0", 1, kUnloaded + prefix + "Failed to initialize VYN SSL\n", "init\nunloaded\n"},
        {"init-only", 1,
         kUnloaded + prefix + loaderTextForMissing(standIn("init-only"), "VYNSSLINIT_Uninit") +
             "\n",
         "unloaded\n"},
        {"throws-std", 1, kUnloaded + prefix + "stand-in initialisation failed\n",
         "init\nunloaded\n"},
        {"unresolved", 1, prefix + "Failed to load VYN SSL Init\n", ""},
        {"no-such-directory", 1, prefix + "Failed to load VYN SSL Init\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.standIn);
        std::remove((root_ / "calls.log").c_str());
        const Outcome outcome = run(standIn(c.standIn));
        EXPECT_EQ(outcome.signal, 0);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.log, c.log);
    }
}

// The library's own exception type and code are gone once it is unloaded; the process must
// still end through abort, after the tool's line, without touching them.
TEST_F(PelrinRun, ForeignExceptionAbortsAfterTheLine) {
    const Outcome outcome = run(standIn("throws-foreign"));
    EXPECT_EQ(outcome.signal, SIGABRT);
    const std::string line = std::string(kUnloaded) + "[Pelrin] Unknown exception!\n";
    EXPECT_EQ(outcome.err.substr(0, line.size()), line);
    EXPECT_EQ(outcome.err.find("StandIn"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.log, "init\nunloaded\n");
}

} // namespace
} // namespace vyn::pelrin
