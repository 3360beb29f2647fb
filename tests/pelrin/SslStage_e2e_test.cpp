// The built pelrin run as a child process under a simulated "webserv" account (nss_wrapper)
// with stand-in SSL initialisation libraries found through LD_LIBRARY_PATH.
// Cross-built, pelrin is started through the emulator with the guest variables given by -E.
#include "tests/pelrin/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>

namespace vyn::pelrin {
namespace {

const std::string kStandInRoot = PELRIN_STANDIN_ROOT;
constexpr char kLibraryFile[] = "libvynsslinit.so.13";
constexpr char kUnloaded[] = "[stand-in] unloaded\n";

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

class PelrinRun : public qor::testing::TemporaryDirectoryTest {
protected:
    void SetUp() override {
        TemporaryDirectoryTest::SetUp();
        std::ofstream(root_ / "passwd") << "webserv:x:" << ::getuid() << ':' << ::getgid()
                                        << ":Web server:/nonexistent:/bin/false\n";
        std::ofstream(root_ / "group") << "webserv:x:" << ::getgid() << ":\n";
    }

    // Runs pelrin as the simulated webserv with `libraryDirectory` as the loader's path.
    Outcome run(const std::string& libraryDirectory) const {
        const std::string log = (root_ / "calls.log").string();
        test::ToolSettings settings;
        settings.nssWrapper = PELRIN_TEST_NSS_WRAPPER;
        settings.libraryPath = libraryDirectory;
        settings.passwdFile = (root_ / "passwd").string();
        settings.groupFile = (root_ / "group").string();
        settings.extra = {"VYNSSLINIT_TEST_LOG=" + log};
        const test::Environment environment = test::toolEnvironment(settings);
        const test::ChildResult child = test::runChild(
            test::emulatedCommand(test::splitWords(PELRIN_TEST_EMULATOR), PELRIN_EXECUTABLE,
                                  {"ignored-argument"}, environment));
        Outcome outcome;
        if (child.exited) {
            outcome.status = child.exitStatus;
        } else {
            outcome.signal = child.termSignal;
        }
        outcome.out = child.out;
        outcome.err = child.err;
        outcome.log = readFile(log);
        return outcome;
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
        {"uninit-only", 1,
         kUnloaded + prefix + loaderTextForMissing(standIn("uninit-only"), "VYNSSLINIT_Init") +
             "\n",
         "unloaded\n"},
        {"throws-std", 1, kUnloaded + prefix + "stand-in initialisation failed\n",
         "init\nunloaded\n"},
        {"uninit-throws-std", 1, kUnloaded + prefix + "stand-in shutdown failed\n",
         "init\nuninit\nunloaded\n"},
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
