// VYNSSLINIT_Init of the linked libvynsslinit.so.13: making, keeping and replacing the pair,
// the modes, what it refuses, its settings, a directory it cannot write, runs at once, and how
// it reads the stored pair back.
#include "tests/support/TemporaryDirectory.h"
#include "tests/vynsslinit/SslinitTestSupport.h"
#include "vynsslinit/vynsslinit.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>

namespace vyn::sslinit {
namespace {

namespace fs = std::filesystem;
using BioPtr = OpenSslPtr<BIO, BIO_free>;
using test::initialise;
using test::InitOutcome;

constexpr char kPrefix[] = "vynsslinit: ";

struct FileState {
    std::string bytes;
    struct stat status {};
};

FileState stateOf(const fs::path& path) {
    FileState state;
    if (!fs::is_directory(fs::symlink_status(path))) {
        state.bytes = test::readFile(path);
    }
    EXPECT_EQ(::lstat(path.c_str(), &state.status), 0) << path;
    return state;
}

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void expectUnchanged(const FileState& before, const FileState& after, const fs::path& path) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(after.bytes, before.bytes);
    EXPECT_EQ(after.status.st_ino, before.status.st_ino);
    EXPECT_EQ(after.status.st_mode, before.status.st_mode);
    EXPECT_TRUE(sameTime(after.status.st_mtim, before.status.st_mtim));
    EXPECT_TRUE(sameTime(after.status.st_ctim, before.status.st_ctim));
}

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

std::set<std::string> entriesOf(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

std::string serialOf(const X509* certificate) {
    BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
    char* hex = BN_bn2hex(number);
    std::string text = hex;
    OPENSSL_free(hex);
    BN_free(number);
    return text;
}

// Days from `from` to `to`, or from now when `from` is null.
int daysBetween(const ASN1_TIME* from, const ASN1_TIME* to) {
    int days = 0;
    int seconds = 0;
    EXPECT_EQ(ASN1_TIME_diff(&days, &seconds, from, to), 1);
    return days;
}

class SslinitTest : public qor::testing::TemporaryDirectoryTest {
protected:
    void SetUp() override {
        TemporaryDirectoryTest::SetUp();
        environment_.set("VYNSSLINIT_DIR", pki().string());
        for (const char* name :
             {"VYNSSLINIT_KEY", "VYNSSLINIT_VALID_DAYS", "VYNSSLINIT_RENEW_DAYS"}) {
            environment_.set(name, std::nullopt);
        }
        savedUmask_ = ::umask(022);
    }
    void TearDown() override { ::umask(savedUmask_); }

    [[nodiscard]] fs::path pki() const { return root_ / "pki"; }
    [[nodiscard]] fs::path keyPath() const { return pki() / "key.pem"; }
    [[nodiscard]] fs::path certPath() const { return pki() / "cert.pem"; }

    void set(const char* name, const std::optional<std::string>& value) {
        environment_.set(name, value);
    }

    // Init that must succeed silently.
    void initialiseOk() {
        const InitOutcome outcome = initialise();
        ASSERT_EQ(outcome.result, 1) << outcome.err;
        ASSERT_EQ(outcome.err, "");
    }

    // The stored pair parses, belongs together and is valid now; its certificate's serial.
    std::string expectUsablePair() {
        const test::PkeyPtr key = test::readKey(keyPath());
        const test::X509Ptr certificate = test::readCertificate(certPath());
        if (!key || !certificate) {
            ADD_FAILURE() << "no readable pair in " << pki();
            return "";
        }
        EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(certificate.get()), key.get()), 1);
        EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(certificate.get())), 0);
        EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(certificate.get())), 0);
        return serialOf(certificate.get());
    }

    void expectNoStagedFiles() {
        for (const std::string& name : entriesOf(pki())) {
            EXPECT_NE(name.front(), '.') << name;
        }
    }

    test::ScopedEnvironment environment_;

private:
    mode_t savedUmask_ = 022;
};

bool hasAlternativeName(X509* certificate, int type, const std::string& value) {
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    bool found = false;
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        int nameType = 0;
        const auto* text =
            static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(name, &nameType));
        if (nameType == type) {
            const std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                    static_cast<std::size_t>(ASN1_STRING_length(text)));
            found = found || bytes == value;
        }
    }
    GENERAL_NAMES_free(names);
    return found;
}

// The subject's common name; empty when there is none.
std::string commonNameOf(X509* certificate) {
    std::array<char, 256> name{};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name.data(),
                                  name.size()) <= 0) {
        return "";
    }
    return name.data();
}

TEST_F(SslinitTest, MakesAPairOfEachKind) {
    struct Case {
        std::optional<std::string> setting;
        int baseId;
        int bits;
        int signature;
    };
    const Case cases[] = {
        {std::nullopt, EVP_PKEY_EC, 256, NID_ecdsa_with_SHA256},
        {"ec-p256", EVP_PKEY_EC, 256, NID_ecdsa_with_SHA256},
        {"rsa-2048", EVP_PKEY_RSA, 2048, NID_sha256WithRSAEncryption},
        {"rsa-3072", EVP_PKEY_RSA, 3072, NID_sha256WithRSAEncryption},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting.value_or("(unset)"));
        fs::remove_all(pki());
        set("VYNSSLINIT_KEY", c.setting);
        initialiseOk();
        expectUsablePair();
        const test::PkeyPtr key = test::readKey(keyPath());
        const test::X509Ptr certificate = test::readCertificate(certPath());
        ASSERT_TRUE(key && certificate);
        EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), c.baseId);
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), c.bits);
        if (c.baseId == EVP_PKEY_EC) {
            std::array<char, 64> group{};
            ASSERT_EQ(EVP_PKEY_get_group_name(key.get(), group.data(), group.size(), nullptr), 1);
            EXPECT_STREQ(group.data(), "prime256v1");
        }
        X509* cert = certificate.get();
        EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
        EXPECT_EQ(X509_get_signature_nid(cert), c.signature);
        EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
        EXPECT_EQ(X509_check_ca(cert), 0);
        EXPECT_NE(X509_get_extension_flags(cert) & EXFLAG_BCONS, 0U);
        EXPECT_NE(X509_get_extended_key_usage(cert) & XKU_SSL_SERVER, 0U);
        EXPECT_TRUE(hasAlternativeName(cert, GEN_DNS, "localhost"));
        EXPECT_TRUE(hasAlternativeName(cert, GEN_IPADD, std::string("\x7f\0\0\x01", 4)));
        EXPECT_TRUE(hasAlternativeName(cert, GEN_IPADD, std::string(15, '\0') + '\x01'));
        // 128 random bits with the sign bit clear: fewer than 65 left only with chance 2^-63.
        BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
        EXPECT_GT(BN_num_bits(serial), 64);
        EXPECT_LE(BN_num_bits(serial), 128);
        EXPECT_EQ(BN_is_negative(serial), 0);
        BN_free(serial);
        EXPECT_EQ(daysBetween(X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 825);
        EXPECT_TRUE(test::readFile(keyPath()).find("-----BEGIN PRIVATE KEY-----") == 0);
    }
}

TEST_F(SslinitTest, NamesTheHostItRunsOn) {
    initialiseOk();
    std::array<char, 256> host{};
    ASSERT_EQ(::gethostname(host.data(), host.size() - 1), 0);
    const test::X509Ptr certificate = test::readCertificate(certPath());
    ASSERT_TRUE(certificate);
    EXPECT_EQ(commonNameOf(certificate.get()), host.data());
    EXPECT_TRUE(hasAlternativeName(certificate.get(), GEN_DNS, host.data()));
}

TEST_F(SslinitTest, KeepsAGoodPairWithoutWritingAnything) {
    initialiseOk();
    const FileState key = stateOf(keyPath());
    const FileState certificate = stateOf(certPath());
    const FileState directory = stateOf(pki());
    const std::set<std::string> entries = entriesOf(pki());
    initialiseOk();
    expectUnchanged(key, stateOf(keyPath()), keyPath());
    expectUnchanged(certificate, stateOf(certPath()), certPath());
    const FileState directoryAfter = stateOf(pki());
    EXPECT_TRUE(sameTime(directoryAfter.status.st_mtim, directory.status.st_mtim));
    EXPECT_EQ(entriesOf(pki()), entries);
}

TEST_F(SslinitTest, RenewsOnlyWithinTheMargin) {
    struct Case {
        const char* validDays;
        const char* renewDays;
        bool renews;
    };
    const Case cases[] = {
        {"10", "9", false},
        {"1", "0", false},
        {"825", "30", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.validDays) + " days valid, " + c.renewDays + " days margin");
        fs::remove_all(pki());
        set("VYNSSLINIT_VALID_DAYS", c.validDays);
        set("VYNSSLINIT_RENEW_DAYS", "0");
        initialiseOk();
        const std::string first = expectUsablePair();
        set("VYNSSLINIT_RENEW_DAYS", c.renewDays);
        initialiseOk();
        EXPECT_EQ(expectUsablePair() != first, c.renews);
    }
}

// A margin not smaller than the validity would make every run replace the pair: refused with
// one line, the stored pair left as it was.
TEST_F(SslinitTest, RefusesAMarginNotSmallerThanTheValidity) {
    struct Case {
        std::optional<std::string> validDays;
        const char* renewDays;
        const char* validity; // as the line names it
    };
    const Case cases[] = {{"10", "10", "10"},
                          {"10", "11", "10"},
                          {"20", "36500", "20"},
                          {std::nullopt, "825", "825"}};
    initialiseOk();
    const std::string key = test::readFile(keyPath());
    const std::string certificate = test::readFile(certPath());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.renewDays) + " days margin");
        test::ScopedEnvironment local;
        local.set("VYNSSLINIT_VALID_DAYS", c.validDays);
        local.set("VYNSSLINIT_RENEW_DAYS", std::string(c.renewDays));
        const InitOutcome outcome = initialise();
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.err, kPrefix +
                                   std::string("VYNSSLINIT_RENEW_DAYS must be fewer days than "
                                               "the validity (") +
                                   c.validity + "), not \"" + c.renewDays + "\"\n");
        EXPECT_EQ(test::readFile(keyPath()), key);
        EXPECT_EQ(test::readFile(certPath()), certificate);
    }
}

// The stored pair padded with text after its PEM blocks up to `size` bytes.
void padTo(const fs::path& path, std::size_t size) {
    std::string text = test::readFile(path);
    std::string line = "padding after the block, which a reader of the first block never sees\n";
    while (text.size() + line.size() < size) {
        text += line;
    }
    text += std::string(size - text.size() - 1, 'x') + "\n";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST_F(SslinitTest, ReplacesAPairItCannotUse) {
    struct Case {
        const char* damage;
        void (*apply)(const fs::path& key, const fs::path& certificate);
    };
    const Case cases[] = {
        {"expired",
         [](const fs::path& key, const fs::path& certificate) {
             const test::PkeyPtr pkey = test::readKey(key);
             test::writeCertificate(certificate, test::certificateFor(pkey.get(), -10, -1).get());
         }},
        {"not yet valid",
         [](const fs::path& key, const fs::path& certificate) {
             const test::PkeyPtr pkey = test::readKey(key);
             test::writeCertificate(certificate, test::certificateFor(pkey.get(), 1, 100).get());
         }},
        {"key of another pair",
         [](const fs::path& key, const fs::path&) {
             const test::PkeyPtr other(EVP_EC_gen("P-256"));
             std::FILE* file = std::fopen(key.c_str(), "w");
             PEM_write_PrivateKey(file, other.get(), nullptr, nullptr, 0, nullptr, nullptr);
             std::fclose(file);
         }},
        {"key corrupt",
         [](const fs::path& key, const fs::path&) {
             std::string text = test::readFile(key);
             text[40] = text[40] == 'A' ? 'B' : 'A';
             std::ofstream(key, std::ios::binary | std::ios::trunc) << text;
         }},
        {"certificate truncated",
         [](const fs::path&, const fs::path& certificate) {
             const std::string text = test::readFile(certificate);
             std::ofstream(certificate, std::ios::binary | std::ios::trunc)
                 << text.substr(0, text.size() / 2);
         }},
        {"certificate not PEM",
         [](const fs::path&, const fs::path& certificate) {
             std::ofstream(certificate, std::ios::trunc) << "not a certificate\n";
         }},
        {"key empty",
         [](const fs::path& key, const fs::path&) { std::ofstream(key, std::ios::trunc); }},
        {"certificate empty",
         [](const fs::path&, const fs::path& certificate) {
             std::ofstream(certificate, std::ios::trunc);
         }},
        {"key missing", [](const fs::path& key, const fs::path&) { fs::remove(key); }},
        // A key someone else could read may have been copied.
        {"key readable by others",
         [](const fs::path& key, const fs::path&) { ASSERT_EQ(::chmod(key.c_str(), 0604), 0); }},
        {"key readable by the group",
         [](const fs::path& key, const fs::path&) { ASSERT_EQ(::chmod(key.c_str(), 0640), 0); }},
        {"key writable by the group",
         [](const fs::path& key, const fs::path&) { ASSERT_EQ(::chmod(key.c_str(), 0620), 0); }},
        // Larger than any real pair: not even read.
        {"key larger than 64 KiB",
         [](const fs::path& key, const fs::path&) { padTo(key, 64 * 1024 + 1); }},
        {"certificate larger than 64 KiB",
         [](const fs::path&, const fs::path& certificate) { padTo(certificate, 64 * 1024 + 1); }},
        {"certificate a sparse 3 GiB",
         [](const fs::path&, const fs::path& certificate) {
             fs::resize_file(certificate, std::uintmax_t{3} << 30);
         }},
        {"certificate missing",
         [](const fs::path&, const fs::path& certificate) { fs::remove(certificate); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        fs::remove_all(pki());
        initialiseOk();
        const std::string first = expectUsablePair();
        c.apply(keyPath(), certPath());
        initialiseOk();
        EXPECT_NE(expectUsablePair(), first);
        EXPECT_EQ(modeOf(keyPath()), 0600);
        EXPECT_EQ(modeOf(certPath()), 0644);
        expectNoStagedFiles();
    }
}

// Just within the bound, a padded pair is still read and kept.
TEST_F(SslinitTest, KeepsAPairOfExactlyTheLargestSize) {
    initialiseOk();
    padTo(keyPath(), 64 * 1024);
    padTo(certPath(), 64 * 1024);
    const std::string key = test::readFile(keyPath());
    const std::string certificate = test::readFile(certPath());
    initialiseOk();
    EXPECT_EQ(test::readFile(keyPath()), key);
    EXPECT_EQ(test::readFile(certPath()), certificate);
}

// A key owned by another account, which can read it whatever its mode: a new key.
TEST_F(SslinitTest, ReplacesAKeyAnotherAccountOwns) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the key away";
    }
    initialiseOk();
    const std::string key = test::readFile(keyPath());
    ASSERT_EQ(::chown(keyPath().c_str(), test::kUnprivilegedId, test::kUnprivilegedId), 0);
    initialiseOk();
    EXPECT_NE(test::readFile(keyPath()), key);
    struct stat status {};
    ASSERT_EQ(::stat(keyPath().c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0U);
    EXPECT_EQ(status.st_mode & 07777, 0600U);
}

std::string hostName() {
    std::array<char, 256> host{};
    EXPECT_EQ(::gethostname(host.data(), host.size() - 1), 0);
    return host.data();
}

// Pairs another tool or a person may have left, each otherwise as the library would make it:
// kept only when the system's TLS stack would load it, its key is of the kind set now and
// its names are the ones the library writes now.
TEST_F(SslinitTest, KeepsOnlyAPairItWouldMakeNow) {
    constexpr std::int64_t kDay = 24 * 60 * 60;
    struct Case {
        const char* pair;
        const char* keyType; // for EVP_PKEY_Q_keygen
        const char* parameter;
        std::size_t bits;
        const char* digest;
        std::string host; // empty: this machine's
        std::optional<std::string> setting;
        bool kept;
    };
    const Case cases[] = {
        {"P-256 signed with SHA-256", "EC", "P-256", 0, "SHA256", "", std::nullopt, true},
        {"P-256 signed with SHA-1", "EC", "P-256", 0, "SHA1", "", std::nullopt, false},
        {"P-192", "EC", "P-192", 0, "SHA256", "", std::nullopt, false},
        {"RSA-512", "RSA", nullptr, 512, "SHA256", "", "rsa-2048", false},
        {"RSA-1024", "RSA", nullptr, 1024, "SHA256", "", "rsa-2048", false},
        {"RSA-2048 signed with SHA-256", "RSA", nullptr, 2048, "SHA256", "", "rsa-2048", true},
        {"RSA-2048 signed with SHA-1", "RSA", nullptr, 2048, "SHA1", "", "rsa-2048", false},
        {"RSA-2048 with rsa-3072 set", "RSA", nullptr, 2048, "SHA256", "", "rsa-3072", false},
        {"RSA-2048 with ec-p256 set", "RSA", nullptr, 2048, "SHA256", "", std::nullopt, false},
        {"P-256 with rsa-2048 set", "EC", "P-256", 0, "SHA256", "", "rsa-2048", false},
        {"P-256 naming another host", "EC", "P-256", 0, "SHA256", "old-name.example.test",
         std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pair);
        fs::remove_all(pki());
        fs::create_directory(pki());
        fs::permissions(pki(), fs::perms::owner_all);
        const test::PkeyPtr key(c.parameter != nullptr
                                    ? EVP_PKEY_Q_keygen(nullptr, nullptr, c.keyType, c.parameter)
                                    : EVP_PKEY_Q_keygen(nullptr, nullptr, c.keyType, c.bits));
        ASSERT_TRUE(key);
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        ASSERT_NO_FATAL_FAILURE(test::writePairLikeTheLibrary(
            pki(), c.host.empty() ? hostName() : c.host, EVP_get_digestbyname(c.digest), now - kDay,
            now + 100 * kDay, key.get()));
        const std::string stored = test::readFile(keyPath()) + test::readFile(certPath());
        test::ScopedEnvironment local;
        local.set("VYNSSLINIT_KEY", c.setting);
        initialiseOk();
        EXPECT_EQ(test::readFile(keyPath()) + test::readFile(certPath()) == stored, c.kept);
        expectUsablePair();
    }
}

// A kind set after the pair was made takes effect at the next run, and stays.
TEST_F(SslinitTest, ReplacesThePairWhenTheKindIsChanged) {
    initialiseOk();
    for (const char* kind : {"rsa-2048", "rsa-3072", "ec-p256"}) {
        SCOPED_TRACE(kind);
        set("VYNSSLINIT_KEY", std::string(kind));
        const std::string before = expectUsablePair();
        initialiseOk();
        const std::string renewed = expectUsablePair();
        EXPECT_NE(renewed, before);
        initialiseOk();
        EXPECT_EQ(expectUsablePair(), renewed);
    }
}

// Init in a child whose /var/lib/systemd is `state` (a mount namespace of its own, and a user
// namespace when not root): its exit status is 0 after success, 1 after failure, 3 when it
// cannot have the namespace.
int initialiseWithSystemdState(const fs::path& state) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const auto write = [](const char* file, const std::string& text) {
            std::ofstream out(file);
            out << text;
            out.close();
            return !out.fail();
        };
        const std::string uid = std::to_string(::getuid());
        const std::string gid = std::to_string(::getgid());
        const bool isolated = ::geteuid() == 0
                                  ? ::unshare(CLONE_NEWNS) == 0
                                  : ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
                                        write("/proc/self/setgroups", "deny") &&
                                        write("/proc/self/uid_map", uid + " " + uid + " 1\n") &&
                                        write("/proc/self/gid_map", gid + " " + gid + " 1\n");
        if (!isolated || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(state.c_str(), "/var/lib/systemd", nullptr, MS_BIND, nullptr) != 0) {
            ::_exit(3);
        }
        ::_exit(VYNSSLINIT_Init() == 1 ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A time synchronisation recorded after the real clock makes the floor lie ahead of it: the
// clock is then known to be behind, and the pair is judged against, and made from, the floor.
TEST_F(SslinitTest, TakesTheLastTimeSynchronisationAsTheFloor) {
    set("VYNSSLINIT_VALID_DAYS", std::string("100"));
    initialiseOk();
    const std::string made = test::readFile(keyPath()) + test::readFile(certPath());
    const fs::path state = root_ / "systemd";
    fs::create_directories(state / "timesync");
    const fs::path clock = directory_.writeFile("systemd/timesync/clock", "");
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    struct Case {
        const char* synchronised;
        std::int64_t days; // after the real clock
        bool kept;
    };
    // 100 days of validity and a margin of 30: 60 days on, 40 are left; 80 days on, 20.
    const Case cases[] = {{"60 days on", 60, true}, {"80 days on", 80, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.synchronised);
        const std::int64_t floor = now + c.days * 24 * 60 * 60;
        const timespec times[2] = {{static_cast<std::time_t>(floor), 0},
                                   {static_cast<std::time_t>(floor), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, clock.c_str(), times, 0), 0);
        const int status = initialiseWithSystemdState(state);
        if (status == 3) {
            GTEST_SKIP() << "no mount namespace here";
        }
        ASSERT_EQ(status, 0);
        EXPECT_EQ(test::readFile(keyPath()) + test::readFile(certPath()) == made, c.kept);
    }
    const test::X509Ptr certificate = test::readCertificate(certPath());
    ASSERT_TRUE(certificate);
    const OpenSslPtr<ASN1_TIME, ASN1_TIME_free> floor(
        ASN1_TIME_set(nullptr, static_cast<std::time_t>(now + 80 * 24 * 60 * 60 - 60 * 60)));
    int days = -1;
    int seconds = -1;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, floor.get(), X509_get0_notBefore(certificate.get())),
              1);
    EXPECT_EQ(days, 0);
    EXPECT_EQ(seconds, 0);
}

TEST_F(SslinitTest, RemovesStagedFilesLeftByARunThatWasCutOff) {
    fs::create_directory(pki());
    directory_.writeFile("pki/.key.pem.Ab12Cd", "half a key");
    directory_.writeFile("pki/.cert.pem.Ef34Gh", "half a certificate");
    initialiseOk();
    expectUsablePair();
    EXPECT_EQ(entriesOf(pki()), (std::set<std::string>{"cert.pem", "key.pem", "lock"}));
}

TEST_F(SslinitTest, GivesExactModesWhateverTheUmask) {
    for (const mode_t mask : {mode_t{000}, mode_t{022}, mode_t{077}, mode_t{0277}, mode_t{0777}}) {
        SCOPED_TRACE(mask);
        fs::remove_all(pki());
        const mode_t previous = ::umask(mask);
        const InitOutcome outcome = initialise();
        ::umask(previous);
        ASSERT_EQ(outcome.result, 1) << outcome.err;
        EXPECT_EQ(modeOf(pki()), 0700);
        EXPECT_EQ(modeOf(keyPath()), 0600);
        EXPECT_EQ(modeOf(certPath()), 0644);
    }
}

TEST_F(SslinitTest, LeavesTheModeOfAnExistingDirectoryAlone) {
    fs::create_directory(pki());
    fs::permissions(pki(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    initialiseOk();
    EXPECT_EQ(modeOf(pki()), 0750);
}

// Another account that may write the directory could swap the files between the check and
// the rename: Init refuses it, says so, and changes nothing.
TEST_F(SslinitTest, RefusesADirectoryAnotherAccountCanWrite) {
    struct Case {
        const char* name;
        mode_t mode;
        bool otherOwner; // owned by the unprivileged account (needs root to arrange)
        const char* complaint;
    };
    const Case cases[] = {
        {"writable by the group", 0770, false, "writable by group or others"},
        {"writable by others", 0703, false, "writable by group or others"},
        {"writable by all, sticky", 01777, false, "writable by group or others"},
        {"owned by another account", 0700, true, "owned by user id 65534"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherOwner && ::geteuid() != 0) {
            continue; // only root can give the directory away
        }
        fs::remove_all(pki());
        initialiseOk();
        fs::remove(keyPath());
        if (c.otherOwner) {
            ASSERT_EQ(::chown(pki().c_str(), test::kUnprivilegedId, test::kUnprivilegedId), 0);
        }
        ASSERT_EQ(::chmod(pki().c_str(), c.mode), 0);
        const FileState certificate = stateOf(certPath());
        const std::set<std::string> entries = entriesOf(pki());
        const InitOutcome outcome = initialise();
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.err, kPrefix + std::string("refusing the directory ") + pki().string() +
                                   ": " + c.complaint + "\n");
        EXPECT_EQ(entriesOf(pki()), entries);
        expectUnchanged(certificate, stateOf(certPath()), certPath());
        EXPECT_EQ(modeOf(pki()), c.mode);
    }
}

// The library takes the host name for the certificate byte by byte: in a locale that calls
// 0xE9 a letter, "caf\xe9" must still not become a certificate's name.
TEST_F(SslinitTest, TakesOnlyAnAsciiHostName) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a child a host name of its own";
    }
    const fs::path locales = root_ / "locales";
    const std::string build = "localedef -i de_DE -f ISO-8859-1 " +
                              (locales / "de_DE.ISO-8859-1").string() + " >/dev/null 2>&1";
    fs::create_directory(locales);
    if (std::system(build.c_str()) != 0) {
        GTEST_SKIP() << "cannot build a Latin-1 locale (localedef and the locales package)";
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr char kName[] = "caf\xe9";
        if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(kName, sizeof kName - 1) != 0) {
            ::_exit(3);
        }
        ::setenv("LOCPATH", locales.c_str(), 1);
        if (std::setlocale(LC_ALL, "de_DE.ISO-8859-1") == nullptr || std::isalnum(0xE9) == 0) {
            ::_exit(4);
        }
        ::_exit(VYNSSLINIT_Init() == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) {
        GTEST_SKIP() << "cannot make a UTS namespace here";
    }
    ASSERT_NE(WEXITSTATUS(status), 4) << "the Latin-1 locale does not take 0xE9 for a letter";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const test::X509Ptr certificate = test::readCertificate(certPath());
    ASSERT_TRUE(certificate);
    EXPECT_EQ(commonNameOf(certificate.get()), "localhost");
}

// What Init must not read through or replace: it refuses, says so, and changes nothing.
TEST_F(SslinitTest, RefusesWhatIsNotARegularFile) {
    struct Case {
        const char* name;
        const char* file; // inside the directory
        void (*make)(const fs::path& at, const fs::path& outside);
        const char* complaint;
    };
    const Case cases[] = {
        {"link at the key", "key.pem",
         [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); },
         "refusing the symbolic link "},
        {"link at the certificate", "cert.pem",
         [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); },
         "refusing the symbolic link "},
        {"dangling link at the key", "key.pem",
         [](const fs::path& at, const fs::path& outside) {
             fs::create_symlink(outside.string() + ".missing", at);
         },
         "refusing the symbolic link "},
        {"directory at the key", "key.pem",
         [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, ""},
        {"FIFO at the certificate", "cert.pem",
         [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, ""},
    };
    const fs::path outside = directory_.writeFile("outside.pem", "someone else's file\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(pki());
        initialiseOk();
        const fs::path at = pki() / c.file;
        fs::remove(at);
        c.make(at, outside);
        const std::set<std::string> entries = entriesOf(pki());
        const fs::file_type type = fs::symlink_status(at).type();
        const InitOutcome outcome = initialise();
        EXPECT_EQ(outcome.result, 0);
        const std::string expected = *c.complaint != '\0'
                                         ? kPrefix + std::string(c.complaint) + at.string() + "\n"
                                         : kPrefix + at.string() + " is not a regular file\n";
        EXPECT_EQ(outcome.err, expected);
        EXPECT_EQ(test::readFile(outside), "someone else's file\n");
        EXPECT_EQ(entriesOf(pki()), entries);
        EXPECT_EQ(fs::symlink_status(at).type(), type);
    }
}

TEST_F(SslinitTest, RejectsBadSettingsWithOneLine) {
    struct Case {
        const char* variable;
        const char* value;
    };
    const Case cases[] = {
        {"VYNSSLINIT_KEY", "dsa"},
        {"VYNSSLINIT_KEY", ""},
        {"VYNSSLINIT_KEY", "EC-P256"},
        {"VYNSSLINIT_VALID_DAYS", "0"},
        {"VYNSSLINIT_VALID_DAYS", "36501"},
        {"VYNSSLINIT_VALID_DAYS", "99999999999999999999"},
        {"VYNSSLINIT_VALID_DAYS", "30days"},
        {"VYNSSLINIT_VALID_DAYS", " 30"},
        {"VYNSSLINIT_VALID_DAYS", ""},
        {"VYNSSLINIT_RENEW_DAYS", "-1"},
        {"VYNSSLINIT_RENEW_DAYS", "+5"},
        {"VYNSSLINIT_RENEW_DAYS", "1.5"},
        {"VYNSSLINIT_DIR", "relative/pki"},
        {"VYNSSLINIT_DIR", ""},
        {"VYNSSLINIT_KEY", "rsa-2048\nsecond line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        test::ScopedEnvironment local;
        local.set(c.variable, std::string(c.value));
        const InitOutcome outcome = initialise();
        EXPECT_EQ(outcome.result, 0);
        const std::string start = kPrefix + std::string(c.variable) + " must be ";
        EXPECT_EQ(outcome.err.compare(0, start.size(), start), 0) << outcome.err;
        EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
        EXPECT_FALSE(fs::exists(pki()));
    }
}

TEST_F(SslinitTest, ReportsADirectoryThatCannotBeMade) {
    directory_.writeFile("file", "");
    set("VYNSSLINIT_DIR", (root_ / "file" / "pki").string());
    const InitOutcome outcome = initialise();
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.err, kPrefix + std::string("cannot make the directory ") +
                               (root_ / "file" / "pki").string() + ": Not a directory\n");
}

TEST_F(SslinitTest, ReportsADirectoryThatIsAFile) {
    directory_.writeFile("file", "kept");
    set("VYNSSLINIT_DIR", (root_ / "file").string());
    const InitOutcome outcome = initialise();
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.err,
              kPrefix + (root_ / "file").string() + std::string(" is not a directory\n"));
    EXPECT_EQ(fs::file_size(root_ / "file"), 4u);
}

// Permissions bind only an unprivileged caller: as root the child gives up root first.
class ReadOnlyDirectoryTest : public SslinitTest {
protected:
    void SetUp() override {
        SslinitTest::SetUp();
        if (::geteuid() == 0) {
            directory_.permitEveryone();
        }
    }

    // Makes the directory readable but not writable for the child, the files in it readable.
    void makeReadOnly(const fs::path& directory) {
        if (::geteuid() == 0) {
            for (const auto& entry : fs::directory_iterator(directory)) {
                ASSERT_EQ(
                    ::lchown(entry.path().c_str(), test::kUnprivilegedId, test::kUnprivilegedId),
                    0);
            }
            fs::permissions(directory, fs::perms::owner_all | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read |
                                           fs::perms::others_exec);
        } else {
            fs::permissions(directory, fs::perms::owner_read | fs::perms::owner_exec);
        }
    }

    void TearDown() override {
        std::error_code ignored;
        fs::permissions(pki(), fs::perms::owner_all, ignored);
        fs::permissions(root_ / "parent", fs::perms::owner_all, ignored);
        SslinitTest::TearDown();
    }
};

TEST_F(ReadOnlyDirectoryTest, FailsWithOneLineAndWritesNothing) {
    struct Case {
        const char* name;
        bool makeFirst;  // a pair made before the directory is made read-only
        bool corruptKey; // ... and then damaged, so that it must be replaced
    };
    const Case cases[] = {{"empty directory", false, false}, {"pair to replace", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::permissions(pki(), fs::perms::owner_all, ignored);
        fs::remove_all(pki());
        if (c.makeFirst) {
            initialiseOk();
            fs::remove(pki() / "lock");
        } else {
            fs::create_directory(pki());
        }
        if (c.corruptKey) {
            std::ofstream(keyPath(), std::ios::trunc) << "damaged\n";
        }
        makeReadOnly(pki());
        const std::set<std::string> entries = entriesOf(pki());
        const std::string key = test::readFile(keyPath());
        const std::string certificate = test::readFile(certPath());
        const InitOutcome outcome = test::initialiseInChild(true);
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.err, kPrefix + std::string("cannot open the lock file ") +
                                   (pki() / "lock").string() + ": Permission denied\n");
        EXPECT_EQ(entriesOf(pki()), entries);
        EXPECT_EQ(test::readFile(keyPath()), key);
        EXPECT_EQ(test::readFile(certPath()), certificate);
    }
}

// Keeping a pair needs no write, so a read-only directory with a good pair is fine; as root,
// the directory is root's, which the library accepts as the account's own.
TEST_F(ReadOnlyDirectoryTest, KeepsAGoodPairInIt) {
    initialiseOk();
    fs::remove(pki() / "lock");
    makeReadOnly(pki());
    const InitOutcome outcome = test::initialiseInChild(true);
    EXPECT_EQ(outcome.result, 1) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(entriesOf(pki()), (std::set<std::string>{"cert.pem", "key.pem"}));
}

TEST_F(ReadOnlyDirectoryTest, CannotMakeTheDirectoryUnderAReadOnlyParent) {
    const fs::path parent = root_ / "parent";
    fs::create_directory(parent);
    makeReadOnly(parent);
    set("VYNSSLINIT_DIR", (parent / "pki").string());
    const InitOutcome outcome = test::initialiseInChild(true);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.err, kPrefix + std::string("cannot make the directory ") +
                               (parent / "pki").string() + ": Permission denied\n");
    EXPECT_TRUE(fs::is_empty(parent));
}

// Separate processes, since the lock is held per open file: a mix of two runs' files would
// not belong together.
TEST_F(SslinitTest, RunsAtOnceLeaveOneConsistentPair) {
    constexpr int kRounds = 4;
    constexpr int kRuns = 6;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // Every run finds the pair unusable when it starts: none at first, then an empty key.
        if (round > 0) {
            std::ofstream(keyPath(), std::ios::trunc);
        }
        for (const InitOutcome& outcome : test::initialiseConcurrently(kRuns)) {
            EXPECT_EQ(outcome.result, 1) << outcome.err;
            EXPECT_EQ(outcome.err, "");
        }
        expectUsablePair();
        EXPECT_EQ(entriesOf(pki()), (std::set<std::string>{"cert.pem", "key.pem", "lock"}));
    }
}

TEST_F(SslinitTest, UninitIsHarmlessAtAnyTime) {
    VYNSSLINIT_Uninit();
    VYNSSLINIT_Uninit();
    initialiseOk();
    VYNSSLINIT_Uninit();
    VYNSSLINIT_Uninit();
    fs::remove(keyPath());
    initialiseOk();
    VYNSSLINIT_Uninit();
    expectUsablePair();
}

// Lines of random letters, as text in front of a PEM block may be; a fixed seed.
std::string preamble(std::size_t bytes) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::string text;
    while (text.size() < bytes) {
        text += static_cast<char>(text.size() % 64 == 63 ? '\n' : letter(random));
    }
    return text + "\n";
}

void prepend(const fs::path& path, const std::string& text) {
    const std::string old = test::readFile(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text << old;
}

// `key` as PEM: its parameters alone, or the private key.
std::string pemOf(EVP_PKEY* key, bool parametersOnly) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    const int written = parametersOnly ? PEM_write_bio_Parameters(bio.get(), key)
                                       : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr,
                                                                  0, nullptr, nullptr);
    EXPECT_EQ(written, 1);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// The stored pair read back: the files are read in blocks, and a pair is judged on its PEM
// blocks wherever they fall against the block boundaries; the key is the first key in its
// file, whatever comes before it and whatever type it has.
class StoredPairReadTest : public SslinitTest {
protected:
    // Makes a pair, changes its files with `edit`, runs again and tells whether the same
    // files were kept.
    template <class Edit>
    bool keptAfter(Edit edit) {
        fs::remove_all(pki());
        initialiseOk();
        edit(keyPath(), certPath());
        const std::string key = test::readFile(keyPath());
        const std::string certificate = test::readFile(certPath());
        initialiseOk();
        return test::readFile(keyPath()) == key && test::readFile(certPath()) == certificate;
    }
};

TEST_F(StoredPairReadTest, FindsThePairAcrossBlockBoundaries) {
    // Text before the blocks moves them onto and past the 4 KiB boundaries of the reads.
    for (const std::size_t bytes : {std::size_t{1}, std::size_t{4000}, std::size_t{4095},
                                    std::size_t{4096}, std::size_t{12345}}) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes in front");
        EXPECT_TRUE(keptAfter([bytes](const fs::path& key, const fs::path& certificate) {
            prepend(key, preamble(bytes));
            prepend(certificate, preamble(bytes));
        }));
    }
}

TEST_F(StoredPairReadTest, ReplacesAPairBrokenPastTheFirstBlock) {
    // The certificate's block starts in the first read and is cut off in the third.
    EXPECT_FALSE(keptAfter([](const fs::path&, const fs::path& certificate) {
        const std::string text = test::readFile(certificate);
        std::ofstream(certificate, std::ios::binary | std::ios::trunc)
            << preamble(4000) << text.substr(0, text.size() - 40) << preamble(5000);
    }));
}

TEST_F(StoredPairReadTest, TakesTheFirstKeyInTheFile) {
    struct Case {
        const char* file;
        void (*edit)(const fs::path& key);
        bool kept;
    };
    const Case cases[] = {
        {"the key's parameters in front of it",
         [](const fs::path& key) {
             const test::PkeyPtr pkey = test::readKey(key);
             prepend(key, pemOf(pkey.get(), true));
         },
         true},
        {"a key of another type in front of it",
         [](const fs::path& key) {
             const test::PkeyPtr other(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
             prepend(key, pemOf(other.get(), false));
         },
         false},
        {"a key of the same type in front of it",
         [](const fs::path& key) {
             const test::PkeyPtr other(EVP_EC_gen("P-256"));
             prepend(key, pemOf(other.get(), false));
         },
         false},
        {"only a key of another type",
         [](const fs::path& key) {
             const test::PkeyPtr other(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
             std::ofstream(key, std::ios::binary | std::ios::trunc) << pemOf(other.get(), false);
         },
         false},
        {"the key encrypted",
         [](const fs::path& key) {
             const test::PkeyPtr pkey = test::readKey(key);
             const BioPtr bio(BIO_new(BIO_s_mem()));
             static const unsigned char passphrase[] = "secret";
             ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), pkey.get(), EVP_aes_256_cbc(),
                                                     reinterpret_cast<const char*>(passphrase), 6,
                                                     nullptr, nullptr),
                       1);
             char* data = nullptr;
             const long size = BIO_get_mem_data(bio.get(), &data);
             std::ofstream(key, std::ios::binary | std::ios::trunc)
                 << std::string(data, static_cast<std::size_t>(size));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(keptAfter([&c](const fs::path& key, const fs::path&) { c.edit(key); }), c.kept);
    }
}

} // namespace
} // namespace vyn::sslinit
