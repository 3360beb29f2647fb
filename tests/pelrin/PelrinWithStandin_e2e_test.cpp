// The built pelrin run as a child process against a simulated user database (nss_wrapper
// preloaded, its passwd and group files in a fresh directory per test). Cross-built, the
// child is started through the same emulator as this test.
#include "tests/pelrin/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vyn::pelrin::test::ChildResult;
using vyn::pelrin::test::emulatedCommand;
using vyn::pelrin::test::Environment;
using vyn::pelrin::test::runChild;
using vyn::pelrin::test::splitWords;
using vyn::pelrin::test::toolEnvironment;
using vyn::qor::testing::TemporaryDirectory;

constexpr char kPelrin[] = PELRIN_TEST_PELRIN;
constexpr char kNssWrapper[] = PELRIN_TEST_NSS_WRAPPER;
constexpr char kSetIdsModule[] = PELRIN_TEST_SETIDS_MODULE;
constexpr char kThrowingGetpwnamModule[] = PELRIN_TEST_THROWING_GETPWNAM_MODULE;
constexpr char kEmulator[] = PELRIN_TEST_EMULATOR;

struct Outcome {
    int exitStatus;
    std::string err;
};

// How a run ends once it is past the account check: the stand-in SSL initialisation library on
// the loader's path succeeds silently.
const Outcome kPassedAccountCheck{0, ""};
const Outcome kNotWebserv{1, "[Pelrin] std::exception: Only webserv may run this program\n"};
const Outcome kNoWebservRecord{1,
                               "[Pelrin] std::exception: Unable to find webserv's user record\n"};

struct Account {
    std::string name;
    uid_t uid;
    gid_t gid;
};

std::string passwdFile(const std::vector<Account>& accounts) {
    std::string text;
    for (const Account& a : accounts) {
        text += a.name + ":x:" + std::to_string(a.uid) + ":" + std::to_string(a.gid) + ":" +
                a.name + ":/nonexistent:/usr/sbin/nologin\n";
    }
    return text;
}

std::string groupFile(const std::vector<Account>& accounts) {
    std::string text;
    for (const Account& a : accounts) {
        text += a.name + ":x:" + std::to_string(a.gid) + ":\n";
    }
    return text;
}

// A simulated system: its user database, and pelrin started under it.
class SimulatedSystem {
public:
    explicit SimulatedSystem(const std::vector<Account>& accounts)
        : passwd_(directory_.writeFile("passwd", passwdFile(accounts)).string()),
          group_(directory_.writeFile("group", groupFile(accounts)).string()) {}

    // For a child that sets its ids apart: the database and the library must stay readable
    // under any effective id (the build tree may lie below a directory closed to others), and
    // the leak checker cannot run in it.
    void prepareForChangedIds() {
        directory_.permitEveryone();
        libraryDirectory_ = copyStandIn().string();
        leakCheck_ = false;
    }

    // Runs pelrin with `args`. `preload` modules go ahead of the wrapper, so their symbols
    // win over its; `guest` adds variables for pelrin itself.
    [[nodiscard]] ChildResult run(const std::vector<std::string>& args = {},
                                  const std::vector<std::string>& preload = {},
                                  const Environment& guest = {}) const {
        // A library whose Init succeeds, so that the account check decides the outcome.
        const Environment environment = toolEnvironment(
            {kNssWrapper, preload, libraryDirectory_, passwd_, group_, leakCheck_, guest});
        return runChild(emulatedCommand(splitWords(kEmulator), kPelrin, args, environment));
    }

private:
    [[nodiscard]] std::filesystem::path copyStandIn() const {
        constexpr char kLibrary[] = "libvynsslinit.so.13";
        std::ifstream source(std::string(PELRIN_TEST_SSLINIT_DIR) + "/" + kLibrary,
                             std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(source),
                                std::istreambuf_iterator<char>()};
        if (!source || bytes.empty()) {
            throw std::runtime_error("cannot read the stand-in library");
        }
        return directory_.writeFile(kLibrary, bytes).parent_path();
    }

    TemporaryDirectory directory_;
    std::string passwd_;
    std::string group_;
    std::string libraryDirectory_ = PELRIN_TEST_SSLINIT_DIR;
    bool leakCheck_ = true;
};

void expectOutcome(const ChildResult& result, const Outcome& expected) {
    EXPECT_TRUE(result.exited) << "ended by signal " << result.termSignal;
    EXPECT_EQ(result.exitStatus, expected.exitStatus);
    EXPECT_EQ(result.err, expected.err);
    EXPECT_EQ(result.out, "");
}

// A readable test name from a case's description.
std::string caseName(const std::string& what) {
    std::string name;
    for (const char c : what) {
        name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    }
    return name;
}

const uid_t kCaller = ::getuid();
const gid_t kCallerGroup = ::getgid();
const uid_t kOther = kCaller + 1;

struct AccountCase {
    const char* what;
    std::vector<Account> accounts;
    Outcome expected;
    std::vector<std::string> args = {};
};

// Test names and failure messages show the description, not the bytes.
void PrintTo(const AccountCase& accountCase, std::ostream* os) {
    *os << accountCase.what;
}

const AccountCase kAccountCases[] = {
    {"webserv is the caller",
     {{"root", 0, 0}, {"webserv", kCaller, kCallerGroup}},
     kPassedAccountCheck},
    {"only the uid counts, not the group",
     {{"webserv", kCaller, kCallerGroup + 1}},
     kPassedAccountCheck},
    {"webserv has another uid", {{"root", 0, 0}, {"webserv", kOther, kCallerGroup}}, kNotWebserv},
    {"the caller's uid is another account's",
     {{"www", kCaller, kCallerGroup}, {"webserv", kOther, kOther}},
     kNotWebserv},
    {"no webserv, only look-alikes",
     {{"webserver", kCaller, kCallerGroup},
      {"Webserv", kCaller, kCallerGroup},
      {"webser", kCaller, kCallerGroup}},
     kNoWebservRecord},
    {"empty user database", {}, kNoWebservRecord},
    // The tool reads no arguments: neither an option nor an account name changes the run.
    {"arguments are ignored",
     {{"webserv", kCaller, kCallerGroup}},
     kPassedAccountCheck,
     {"--help", "-v", "webserv", "", "an argument with blanks"}},
};

class AccountCheck : public testing::TestWithParam<AccountCase> {};

std::string accountCheckName(const testing::TestParamInfo<AccountCase>& test) {
    return caseName(test.param.what);
}

TEST_P(AccountCheck, EndsAsTheAccountDictates) {
    const AccountCase& accountCase = GetParam();
    SCOPED_TRACE(accountCase.what);
    const SimulatedSystem system(accountCase.accounts);
    expectOutcome(system.run(accountCase.args), accountCase.expected);
}

INSTANTIATE_TEST_SUITE_P(Pelrin, AccountCheck, testing::ValuesIn(kAccountCases), accountCheckName);

// Far from the ids of the accounts a build machine has.
constexpr uid_t kWebserv = 4711;

struct IdCase {
    const char* what;
    uid_t real;
    uid_t effective;
    Outcome expected;
};

void PrintTo(const IdCase& idCase, std::ostream* os) {
    *os << idCase.what;
}

const IdCase kIdCases[] = {
    {"real is webserv, effective another", kWebserv, kWebserv + 1, kPassedAccountCheck},
    {"real is webserv, effective root", kWebserv, 0, kPassedAccountCheck},
    {"effective is webserv, real another", kWebserv + 1, kWebserv, kNotWebserv},
    {"effective is webserv, real root", 0, kWebserv, kNotWebserv},
};

class RealAndEffectiveIds : public testing::TestWithParam<IdCase> {};

std::string idCaseName(const testing::TestParamInfo<IdCase>& test) {
    return caseName(test.param.what);
}

TEST_P(RealAndEffectiveIds, OnlyTheRealIdCounts) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "setting the child's real and effective user ids apart needs root";
    }
#ifdef QOR_COVERAGE_BUILD
    GTEST_SKIP() << "coverage build: the tool, running under another user id, cannot write its "
                    "coverage counters and says so on the standard error this test compares";
#endif
    const IdCase& idCase = GetParam();
    SCOPED_TRACE(idCase.what);
    SimulatedSystem system({{"root", 0, 0}, {"webserv", kWebserv, kWebserv}});
    system.prepareForChangedIds();
    expectOutcome(system.run({}, {kSetIdsModule},
                             {"PELRIN_TEST_RUID=" + std::to_string(idCase.real),
                              "PELRIN_TEST_EUID=" + std::to_string(idCase.effective)}),
                  idCase.expected);
}

INSTANTIATE_TEST_SUITE_P(Pelrin, RealAndEffectiveIds, testing::ValuesIn(kIdCases), idCaseName);

TEST(PelrinUnknownException, AbortsAfterExactlyItsLine) {
    const SimulatedSystem system({{"webserv", kCaller, kCallerGroup}});
    const ChildResult result = system.run({}, {kThrowingGetpwnamModule});

    EXPECT_FALSE(result.exited) << "exit status " << result.exitStatus;
    EXPECT_EQ(result.termSignal, SIGABRT);
    const std::string line = "[Pelrin] Unknown exception!\n";
    // The runtime's terminate handler (and an emulator) may add their own words after it.
    EXPECT_EQ(result.err.substr(0, line.size()), line) << result.err;
    EXPECT_EQ(result.err.find("[Pelrin]", line.size()), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
}

} // namespace
