// The built pelrin with the real libvynsslinit.so.13, run as a simulated "webserv"
// (nss_wrapper) with the library found through LD_LIBRARY_PATH, under the emulator when
// cross-built.
#include "tests/pelrin/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/vynsslinit/SslinitTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>

namespace vyn::sslinit {
namespace {

namespace fs = std::filesystem;
using pelrin::test::ChildResult;
using pelrin::test::Environment;

constexpr char kLibraryFile[] = "libvynsslinit.so.13";
constexpr char kHostName[] = "device.example.test";
constexpr char kFailed[] = "[Pelrin] std::exception: Failed to initialize VYN SSL\n";

class PelrinWithSslinit : public qor::testing::TemporaryDirectoryTest {
protected:
    // The simulated account `uid`, whose home is home() (which exists).
    void writeAccount(uid_t uid) {
        fs::create_directories(home());
        directory_.writeFile("passwd", "webserv:x:" + std::to_string(uid) + ":" +
                                           std::to_string(uid) + ":Web server:" + home().string() +
                                           ":/bin/false\n");
        directory_.writeFile("group", "webserv:x:" + std::to_string(uid) + ":\n");
    }

    [[nodiscard]] fs::path home() const { return root_ / "home"; }

    // Runs pelrin. `guest` adds variables for pelrin; `preload` modules come ahead of the
    // wrapper. Without a changed id the leak checker runs in an instrumented child.
    [[nodiscard]] ChildResult run(const Environment& guest, const std::string& libraryDirectory,
                                  const std::string& preload = "", bool leakCheck = true) const {
        return runProgram(PELRIN_TEST_PELRIN, guest, libraryDirectory, preload, leakCheck);
    }

    // Runs `program` (pelrin or the library's driver) in the simulated user database.
    [[nodiscard]] ChildResult runProgram(const char* program, const Environment& guest,
                                         const std::string& libraryDirectory,
                                         const std::string& preload = "",
                                         bool leakCheck = true) const {
        const char* asan = std::getenv("ASAN_OPTIONS");
        Environment environment{
            "LD_PRELOAD=" + (preload.empty() ? "" : preload + ":") + PELRIN_TEST_NSS_WRAPPER,
            "LD_LIBRARY_PATH=" + libraryDirectory,
            "NSS_WRAPPER_PASSWD=" + (root_ / "passwd").string(),
            "NSS_WRAPPER_GROUP=" + (root_ / "group").string(),
            // The wrapper answers gethostname itself; without a name it reaches the C
            // library through a dlopen that the sanitizer runtime refuses.
            std::string("NSS_WRAPPER_HOSTNAME=") + kHostName, "NSS_WRAPPER_DISABLE_DEEPBIND=1",
            "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                ":verify_asan_link_order=0" + (leakCheck ? "" : ":detect_leaks=0")};
        if (const char* ubsan = std::getenv("UBSAN_OPTIONS")) {
            environment.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
        }
        environment.insert(environment.end(), guest.begin(), guest.end());
        return pelrin::test::runChild(pelrin::test::emulatedCommand(
            pelrin::test::splitWords(PELRIN_TEST_EMULATOR), program, {}, environment));
    }
};

void expectSilentSuccess(const ChildResult& result) {
    EXPECT_TRUE(result.exited) << "ended by signal " << result.termSignal;
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
}

TEST_F(PelrinWithSslinit, MakesThePairSilentlyThenKeepsIt) {
    writeAccount(::getuid());
    const fs::path pki = root_ / "pki";
    const Environment guest{"VYNSSLINIT_DIR=" + pki.string()};
    expectSilentSuccess(run(guest, PELRIN_TEST_SSLINIT_LIBRARY_DIR));
    const std::string key = test::readFile(pki / "key.pem");
    const std::string certificate = test::readFile(pki / "cert.pem");
    ASSERT_NE(key, "");
    ASSERT_NE(certificate, "");
    const test::PkeyPtr pkey = test::readKey(pki / "key.pem");
    const test::X509Ptr x509 = test::readCertificate(pki / "cert.pem");
    ASSERT_TRUE(pkey && x509);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(x509.get()), pkey.get()), 1);
    std::array<char, 256> commonName{};
    ASSERT_GT(X509_NAME_get_text_by_NID(X509_get_subject_name(x509.get()), NID_commonName,
                                        commonName.data(), commonName.size()),
              0);
    EXPECT_STREQ(commonName.data(), kHostName);

    expectSilentSuccess(run(guest, PELRIN_TEST_SSLINIT_LIBRARY_DIR));
    EXPECT_EQ(test::readFile(pki / "key.pem"), key);
    EXPECT_EQ(test::readFile(pki / "cert.pem"), certificate);
}

// The account's home comes from its user record, not from $HOME.
TEST_F(PelrinWithSslinit, DefaultsToADirectoryInTheAccountsHome) {
    writeAccount(::getuid());
    const fs::path elsewhere = root_ / "elsewhere";
    expectSilentSuccess(run({"HOME=" + elsewhere.string()}, PELRIN_TEST_SSLINIT_LIBRARY_DIR));
    const fs::path pki = home() / ".vynsslinit";
    struct stat status {};
    ASSERT_EQ(::stat(pki.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700U);
    EXPECT_TRUE(fs::is_regular_file(pki / "key.pem"));
    EXPECT_TRUE(fs::is_regular_file(pki / "cert.pem"));
    EXPECT_FALSE(fs::exists(elsewhere));
}

// Without a directory set, the library needs the home in the user record of its real user id,
// which may be missing, name no absolute home, or be too long for the buffer the C library
// suggests. The driver runs the library: the tool itself would refuse an account without a
// record before the library ever ran.
TEST_F(PelrinWithSslinit, TakesTheHomeFromACompleteUserRecordOnly) {
    const std::string uid = std::to_string(::getuid());
    const std::string otherUid = std::to_string(::getuid() + 1);
    const std::string relativeHome = "vynsslinit-relative-home";
    std::string longGecos;
    while (longGecos.size() < 6000) {
        longGecos += "Web server of device " + std::to_string(longGecos.size()) + ",";
    }
    const std::string notAbsolute = "vynsslinit: the home directory of user id " + uid +
                                    " is not an absolute path; set VYNSSLINIT_DIR\n";
    const struct {
        const char* name;
        std::string record; // with a home of "<home>"
        std::string err;    // empty: the pair is made in the home
    } cases[] = {
        {"no record for the user id",
         "other:x:" + otherUid + ":" + otherUid + ":Other:<home>:/bin/false",
         "vynsslinit: no user record for user id " + uid + " to find the default VYNSSLINIT_DIR\n"},
        {"relative home",
         "webserv:x:" + uid + ":" + uid + ":Web server:" + relativeHome + ":/bin/false",
         notAbsolute},
        {"empty home", "webserv:x:" + uid + ":" + uid + ":Web server::/bin/false", notAbsolute},
        {"record longer than the suggested buffer",
         "webserv:x:" + uid + ":" + uid + ":" + longGecos + ":<home>:/bin/false", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home());
        fs::create_directories(home());
        std::string record = c.record;
        if (const auto at = record.find("<home>"); at != std::string::npos) {
            record.replace(at, 6, home().string());
        }
        directory_.writeFile("passwd", record + "\n");
        directory_.writeFile("group", "webserv:x:" + uid + ":\n");
        const ChildResult result =
            runProgram(PELRIN_TEST_SSLINIT_DRIVER, {}, PELRIN_TEST_SSLINIT_LIBRARY_DIR);
        EXPECT_TRUE(result.exited) << "ended by signal " << result.termSignal;
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(fs::exists(fs::current_path() / relativeHome));
        if (c.err.empty()) {
            EXPECT_EQ(result.exitStatus, 0);
            const test::PkeyPtr key = test::readKey(home() / ".vynsslinit" / "key.pem");
            const test::X509Ptr certificate =
                test::readCertificate(home() / ".vynsslinit" / "cert.pem");
            ASSERT_TRUE(key && certificate);
            EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(certificate.get()), key.get()), 1);
        } else {
            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_TRUE(fs::is_empty(home()));
        }
    }
}

// As root, pelrin runs as an unprivileged webserv (its ids set once it has started, so the
// loader still honours the preload and the library path) against a directory owned by root.
TEST_F(PelrinWithSslinit, ReportsADirectoryItCannotWrite) {
    const bool root = ::geteuid() == 0;
#ifdef QOR_COVERAGE_BUILD
    if (root) {
        GTEST_SKIP() << "coverage build: the tool, running under another user id, cannot write "
                        "its coverage counters and says so on the standard error this test "
                        "compares";
    }
#endif
    const uid_t webserv = root ? test::kUnprivilegedId : ::getuid();
    writeAccount(webserv);
    const fs::path pki = root_ / "pki";
    fs::create_directory(pki);
    std::string libraryDirectory = PELRIN_TEST_SSLINIT_LIBRARY_DIR;
    std::string preload;
    Environment guest{"VYNSSLINIT_DIR=" + pki.string()};
    if (root) {
        // The build tree may lie below a directory closed to others: a readable copy.
        directory_.permitEveryone();
        fs::create_directory(root_ / "lib");
        fs::copy_file(fs::path(PELRIN_TEST_SSLINIT_LIBRARY_DIR) / kLibraryFile,
                      root_ / "lib" / kLibraryFile);
        libraryDirectory = (root_ / "lib").string();
        fs::permissions(pki, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        preload = PELRIN_TEST_SETIDS_MODULE;
        guest.push_back("PELRIN_TEST_RUID=" + std::to_string(webserv));
        guest.push_back("PELRIN_TEST_EUID=" + std::to_string(webserv));
    } else {
        fs::permissions(pki, fs::perms::owner_read | fs::perms::owner_exec);
    }
    const ChildResult result = run(guest, libraryDirectory, preload, !root);
    fs::permissions(pki, fs::perms::owner_all);

    EXPECT_TRUE(result.exited) << "ended by signal " << result.termSignal;
    EXPECT_EQ(result.exitStatus, 1);
    const std::string libraryLine = "vynsslinit: cannot open the lock file " +
                                    (pki / "lock").string() + ": Permission denied\n";
    EXPECT_EQ(result.err, libraryLine + kFailed);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(fs::is_empty(pki));
}

} // namespace
} // namespace vyn::sslinit
