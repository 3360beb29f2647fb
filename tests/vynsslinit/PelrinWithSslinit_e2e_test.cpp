// The built pelrin with the real libvynsslinit.so.13, run as a simulated "webserv"
// (nss_wrapper) with the library found through LD_LIBRARY_PATH, under the emulator when
// cross-built.
#include "tests/pelrin/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/vynsslinit/SslinitTestSupport.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <set>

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

    // Runs `program` (pelrin or the library's driver) in the simulated user database, with
    // `args` after its name.
    [[nodiscard]] ChildResult runProgram(const char* program, const Environment& guest,
                                         const std::string& libraryDirectory,
                                         const std::string& preload = "", bool leakCheck = true,
                                         const std::vector<std::string>& args = {}) const {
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
            pelrin::test::splitWords(PELRIN_TEST_EMULATOR), program, args, environment));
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

// A pair is strong enough when the system's TLS stack would load it, at the security level
// of OpenSSL's configuration: at level 3 an RSA-2048 key (112 bits of security) is too weak,
// at the default level it is not. At level 3 the stored RSA-2048 pair is no longer usable, but
// a new one of that kind would be refused as well: the run fails with one line and keeps the
// pair, rather than replacing it, at every run, with one the web server cannot load. A kind
// the level accepts (P-256, 128 bits) replaces it.
TEST_F(PelrinWithSslinit, TakesTheSecurityLevelFromOpenSsl) {
    writeAccount(::getuid());
    const fs::path pki = root_ / "pki";
    const fs::path configuration =
        directory_.writeFile("openssl.cnf", "openssl_conf = init\n"
                                            "[init]\nssl_conf = ssl\n"
                                            "[ssl]\nsystem_default = system\n"
                                            "[system]\nCipherString = DEFAULT:@SECLEVEL=3\n");
    const Environment rsa{"VYNSSLINIT_DIR=" + pki.string(), "VYNSSLINIT_KEY=rsa-2048"};
    Environment strict = rsa;
    strict.push_back("OPENSSL_CONF=" + configuration.string());
    const auto pair = [&pki] {
        return test::readFile(pki / "key.pem") + test::readFile(pki / "cert.pem");
    };
    expectSilentSuccess(
        runProgram(PELRIN_TEST_SSLINIT_DRIVER, rsa, PELRIN_TEST_SSLINIT_LIBRARY_DIR));
    const std::string made = pair();
    expectSilentSuccess(
        runProgram(PELRIN_TEST_SSLINIT_DRIVER, rsa, PELRIN_TEST_SSLINIT_LIBRARY_DIR));
    EXPECT_EQ(pair(), made);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("strict run " + std::to_string(run + 1));
        const ChildResult refused =
            runProgram(PELRIN_TEST_SSLINIT_DRIVER, strict, PELRIN_TEST_SSLINIT_LIBRARY_DIR);
        EXPECT_TRUE(refused.exited) << "ended by signal " << refused.termSignal;
        EXPECT_EQ(refused.exitStatus, 1);
        EXPECT_EQ(refused.err, "vynsslinit: cannot make a pair of the key kind rsa-2048: the "
                               "system's TLS security level (3) refuses it\n");
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(pair(), made);
        std::set<std::string> entries;
        for (const auto& entry : fs::directory_iterator(pki)) {
            entries.insert(entry.path().filename().string());
        }
        EXPECT_EQ(entries, (std::set<std::string>{"cert.pem", "key.pem", "lock"}));
    }
    Environment strictEc{"VYNSSLINIT_DIR=" + pki.string(), "VYNSSLINIT_KEY=ec-p256",
                         "OPENSSL_CONF=" + configuration.string()};
    expectSilentSuccess(
        runProgram(PELRIN_TEST_SSLINIT_DRIVER, strictEc, PELRIN_TEST_SSLINIT_LIBRARY_DIR));
    EXPECT_NE(pair(), made);
    const std::string replaced = pair();
    expectSilentSuccess(
        runProgram(PELRIN_TEST_SSLINIT_DRIVER, strictEc, PELRIN_TEST_SSLINIT_LIBRARY_DIR));
    EXPECT_EQ(pair(), replaced);
}

// --- The clock ---------------------------------------------------------------------------
//
// The driver runs with libfaketime preloaded to set its clock, and with a directory of the
// test's own bound over /var/lib/systemd, so that the time synchronisation record is the
// test's (or absent) whatever the machine's own says.

constexpr std::int64_t kDay = 24 * 60 * 60;
constexpr std::int64_t kStartBeforeFloor = 60 * 60;
constexpr std::int64_t kValidDays = 825;
constexpr std::int64_t kBuildTime = VYNSSLINIT_BUILD_TIME;
// 2100-01-01 and 1970-01-02, 00:00 UTC.
constexpr std::int64_t kYear2100 = 4102444800;
constexpr std::int64_t kYear1970 = kDay;

std::string utc(std::int64_t seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    ::gmtime_r(&time, &parts);
    std::array<char, 32> text{};
    std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S", &parts);
    return text.data();
}

// Seconds from `reference` to `time`, through OpenSSL's calendar: right past 2038 whatever
// the width of time_t.
std::int64_t secondsAfter(std::int64_t reference, const ASN1_TIME* time) {
    const OpenSslPtr<ASN1_TIME, ASN1_TIME_free> epoch(ASN1_TIME_set(nullptr, 0));
    int days = 0;
    int seconds = 0;
    EXPECT_EQ(ASN1_TIME_diff(&days, &seconds, epoch.get(), time), 1);
    return std::int64_t{days} * kDay + seconds - reference;
}

struct Validity {
    std::int64_t notBefore = 0;
    std::int64_t notAfter = 0;
};

// libfaketime cannot come ahead of the sanitizer runtime that the asan preset links into the
// driver: it hangs in its first clock_gettime. The same code runs under libfaketime in the
// dev, coverage and armhf presets.
#ifdef PELRIN_TEST_SANITIZED
constexpr bool kFaketimeUsable = false;
#else
constexpr bool kFaketimeUsable = true;
#endif

// The library's driver with a /var/lib/systemd of the test's own.
class DriverTest : public PelrinWithSslinit {
protected:
    void SetUp() override {
        PelrinWithSslinit::SetUp();
        writeAccount(::getuid());
        fs::create_directories(systemdState());
    }

    [[nodiscard]] fs::path pki() const { return root_ / "pki"; }
    [[nodiscard]] fs::path systemdState() const { return root_ / "systemd"; }

    // The record of a synchronisation at `seconds`.
    void recordSynchronisation(std::int64_t seconds) {
        fs::create_directories(systemdState() / "timesync");
        const fs::path clock = directory_.writeFile("systemd/timesync/clock", "");
        const timespec times[2] = {{static_cast<std::time_t>(seconds), 0},
                                   {static_cast<std::time_t>(seconds), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, clock.c_str(), times, 0), 0);
    }

    // The driver with its clock at `seconds` (the real one when none), told `settings`; its
    // result, or a skip when it cannot have a namespace of its own. The clock stands still at
    // `seconds` (libfaketime's absolute form, without "@"): a clock that starts there and runs
    // would start again in each process, so that a run checking a pair made by the run before
    // could find itself earlier than the pair's start, by however long making the key took. A
    // clock that stands still gives every run the same second, whatever the load.
    ChildResult runAt(std::optional<std::int64_t> seconds, const Environment& settings = {},
                      const std::string& faketime = "") {
        Environment guest{"VYNSSLINIT_DIR=" + pki().string(), "NO_FAKE_STAT=1",
                          "FAKETIME_DONT_FAKE_MONOTONIC=0"};
        guest.insert(guest.end(), settings.begin(), settings.end());
        std::string preload;
        if (seconds || !faketime.empty()) {
            guest.push_back("FAKETIME=" + (faketime.empty() ? utc(*seconds) : faketime));
            preload = PELRIN_TEST_FAKETIME;
        }
        return runProgram(PELRIN_TEST_SSLINIT_DRIVER, guest, PELRIN_TEST_SSLINIT_LIBRARY_DIR,
                          preload, true, {systemdState().string()});
    }

    // Runs at `seconds` and insists on a quiet success.
    void succeedAt(std::optional<std::int64_t> seconds, const Environment& settings = {}) {
        const ChildResult result = runAt(seconds, settings);
        if (result.exited && result.exitStatus == 77) {
            GTEST_SKIP() << "no mount namespace here: " << result.err;
        }
        ASSERT_TRUE(result.exited) << "ended by signal " << result.termSignal;
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        ASSERT_EQ(result.err, "");
    }

    // The stored certificate's validity in seconds since 1970, and its bytes.
    Validity validity() {
        const test::X509Ptr certificate = test::readCertificate(pki() / "cert.pem");
        if (!certificate) {
            ADD_FAILURE() << "no certificate";
            return {};
        }
        return {secondsAfter(0, X509_get0_notBefore(certificate.get())),
                secondsAfter(0, X509_get0_notAfter(certificate.get()))};
    }

    [[nodiscard]] std::string pair() const {
        return test::readFile(pki() / "key.pem") + test::readFile(pki() / "cert.pem");
    }
};

// The clock set by libfaketime.
class ClockTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        if (!kFaketimeUsable) {
            GTEST_SKIP() << "libfaketime hangs ahead of the sanitizer runtime";
        }
        if (::access(PELRIN_TEST_FAKETIME, R_OK) != 0) {
            GTEST_SKIP() << "libfaketime is not installed at " << PELRIN_TEST_FAKETIME;
        }
    }
};

// A device without a battery-backed clock boots in 1970: a good pair is kept, a new pair is
// made valid from the floor, and the floor is the later of the build time and the last
// synchronisation.
TEST_F(ClockTest, JudgesAndMakesThePairAgainstTheFloorWhileTheClockIsBehind) {
    ASSERT_GE(std::time(nullptr), kBuildTime) << "the build time lies ahead of the real clock";
    // No pair yet, no synchronisation recorded: a pair valid from the build time.
    ASSERT_NO_FATAL_FAILURE(succeedAt(kYear1970));
    if (IsSkipped()) {
        return;
    }
    Validity made = validity();
    EXPECT_EQ(made.notBefore, kBuildTime - kStartBeforeFloor);
    EXPECT_EQ(made.notAfter, kBuildTime + kValidDays * kDay);
    // The clock still behind: that pair is kept, though it starts after the clock.
    std::string kept = pair();
    ASSERT_NO_FATAL_FAILURE(succeedAt(kYear1970));
    EXPECT_EQ(pair(), kept);

    // A good pair made at the real time is kept too: its start proves the clock wrong.
    fs::remove_all(pki());
    ASSERT_NO_FATAL_FAILURE(succeedAt(std::nullopt, {"VYNSSLINIT_VALID_DAYS=100"}));
    kept = pair();
    ASSERT_NO_FATAL_FAILURE(succeedAt(kYear1970));
    EXPECT_EQ(pair(), kept);

    // A synchronisation recorded 80 days on: the floor moves there, the pair has 20 days left
    // then, less than the margin, and the new one starts at the floor.
    const std::int64_t synchronised = std::time(nullptr) + 80 * kDay;
    ASSERT_NO_FATAL_FAILURE(recordSynchronisation(synchronised));
    ASSERT_NO_FATAL_FAILURE(succeedAt(kYear1970));
    EXPECT_NE(pair(), kept);
    made = validity();
    EXPECT_EQ(made.notBefore, synchronised - kStartBeforeFloor);
    EXPECT_EQ(made.notAfter, synchronised + kValidDays * kDay);
}

// A pair made by a library that trusted the clock at 1970 (valid 1970 to 1972) has expired
// at the floor: replaced by one valid from the floor.
TEST_F(ClockTest, ReplacesAPairMadeAtTheWrongClock) {
    fs::create_directories(pki());
    fs::permissions(pki(), fs::perms::owner_all);
    ASSERT_NO_FATAL_FAILURE(test::writePairLikeTheLibrary(pki(), kHostName, EVP_sha256(), kYear1970,
                                                          kYear1970 + 730 * kDay));
    const std::string stored = pair();
    ASSERT_NO_FATAL_FAILURE(succeedAt(kYear1970));
    if (IsSkipped()) {
        return;
    }
    EXPECT_NE(pair(), stored);
    EXPECT_EQ(validity().notBefore, kBuildTime - kStartBeforeFloor);
}

// With the clock at or after the floor, the pair is judged against the clock itself: at the
// floor a pair made later is not yet valid, at 2100 the pair of today has expired, and back
// at the real time the pair of 2100 is not yet valid. Each is replaced by one from the clock.
TEST_F(ClockTest, JudgesAgainstAClockAtOrAfterTheFloor) {
    struct Step {
        const char* when;
        std::optional<std::int64_t> seconds;
    };
    std::vector<Step> steps = {{"the real time", std::nullopt}, {"the floor", kBuildTime}};
    if (sizeof(std::time_t) >= 8) {
        steps.push_back({"2100", kYear2100});
        steps.push_back({"the real time again", std::nullopt});
    }
    std::string previous;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.when);
        const std::int64_t before = std::time(nullptr);
        ASSERT_NO_FATAL_FAILURE(succeedAt(step.seconds));
        if (IsSkipped()) {
            return;
        }
        const std::int64_t after = std::time(nullptr);
        EXPECT_NE(pair(), previous);
        previous = pair();
        // The clock of the run: where it stands still, its second; the real one, within the run.
        const std::int64_t start = validity().notBefore;
        EXPECT_GE(start, step.seconds.value_or(before)) << "start: " << utc(start);
        EXPECT_LE(start, step.seconds.value_or(after)) << "start: " << utc(start);
        // The floor is in the past at 2100 and at the real time: no start before the clock.
        ASSERT_NO_FATAL_FAILURE(succeedAt(step.seconds));
        EXPECT_EQ(pair(), previous) << "a pair just made was replaced";
    }
}

// The device sat on a shelf for longer than a pair lasts, and its first boot is at 1970: the
// pair made then, from the floor, has expired at the real time. The daily renewal, the same
// run with the clock right, replaces it.
TEST_F(ClockTest, RenewsAPairFromTheShelfOnceTheClockIsRight) {
    ASSERT_NO_FATAL_FAILURE(succeedAt(kYear1970));
    if (IsSkipped()) {
        return;
    }
    const std::string shelved = pair();
    EXPECT_EQ(validity().notAfter, kBuildTime + kValidDays * kDay);
    const std::int64_t real = kBuildTime + (kValidDays + 75) * kDay;
    ASSERT_NO_FATAL_FAILURE(succeedAt(real));
    EXPECT_NE(pair(), shelved);
    EXPECT_EQ(validity().notBefore, real) << "start";
    EXPECT_EQ(validity().notAfter, real + kValidDays * kDay) << "end";
}

// A run that waits for a lock another run never gives back gives up after a bounded time,
// with one line: the clock twenty times faster where libfaketime can be had, otherwise at its
// real pace.
TEST_F(DriverTest, GivesUpWaitingForALockThatIsNeverReleased) {
    fs::create_directories(pki());
    fs::permissions(pki(), fs::perms::owner_all);
    std::array<int, 2> held{};
    std::array<int, 2> release{};
    ASSERT_EQ(::pipe(held.data()), 0);
    ASSERT_EQ(::pipe(release.data()), 0);
    const fs::path lock = pki() / "lock";
    std::fflush(nullptr);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
        char byte = 0;
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(held[1], "x", 1) != 1) {
            ::_exit(1);
        }
        ::close(release[1]);
        while (::read(release[0], &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(held[1]);
    ::close(release[0]);
    char byte = 0;
    ASSERT_EQ(::read(held[0], &byte, 1), 1);
    const bool faster = kFaketimeUsable && ::access(PELRIN_TEST_FAKETIME, R_OK) == 0;
    const ChildResult result = runAt(std::nullopt, {}, faster ? "+0 x20" : "");
    ::close(release[1]);
    int status = 0;
    ::waitpid(holder, &status, 0);
    ::close(held[0]);
    if (result.exited && result.exitStatus == 77) {
        GTEST_SKIP() << "no mount namespace here: " << result.err;
    }
    EXPECT_TRUE(result.exited) << "ended by signal " << result.termSignal;
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "vynsslinit: gave up waiting for the lock " + lock.string() +
                              ": another run has held it for 30 seconds\n");
    EXPECT_EQ(test::readFile(pki() / "key.pem"), "");
    EXPECT_FALSE(fs::exists(pki() / "cert.pem"));
}

} // namespace
} // namespace vyn::sslinit
