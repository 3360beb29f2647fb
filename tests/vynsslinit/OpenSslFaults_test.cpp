// OpenSSL failing under VYNSSLINIT_Init: its 1st, 2nd, 3rd ... allocation refused (counting
// allocation functions installed with CRYPTO_set_mem_functions before OpenSSL allocates), and
// the 1st, 2nd, 3rd ... OpenSSL call the library makes answered with that call's failure (the
// program defines those functions itself, and the dynamic loader binds the library's calls to
// them), until a run goes through untouched. Each run is a child process with OpenSSL as cold
// as a real run finds it (but for OpenSSL's one-time setup, see initialiseRefusing); a failing
// run must return 0 with one line, leave no staged file and leave the stored pair as it was;
// in the asan preset, memory errors end a run too, and the leak checker looks at what a run
// with a refused call left behind (see checkLeaks).
#include "tests/support/TemporaryDirectory.h"
#include "tests/vynsslinit/SslinitTestSupport.h"
#include "vynsslinit/vynsslinit.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// The last two throw out of an OpenSSL function instead, which OpenSSL itself never does: a
// stand-in for whatever else an exception of a caller's code could be.
// `tlsContext` refuses every SSL_CTX_new the library makes, and only that.
enum class Refused { nothing, allocation, call, standardException, otherException, tlsContext };

// What the child refuses: the `failing`th allocation or call, counted from 1. One run at a time
// in a single-threaded child.
struct FaultPlan {
    Refused what = Refused::nothing;
    long failing = 0;
    long seen = 0;
    bool fired = false;
};
FaultPlan plan;

bool refuse(Refused kind) noexcept {
    if (plan.what != kind) {
        return false;
    }
    if (++plan.seen != plan.failing) {
        return false;
    }
    plan.fired = true;
    return true;
}

void* countedMalloc(std::size_t size, const char*, int) {
    return refuse(Refused::allocation) ? nullptr : std::malloc(size);
}
void* countedRealloc(void* block, std::size_t size, const char*, int) {
    return refuse(Refused::allocation) ? nullptr : std::realloc(block, size);
}
void countedFree(void* block, const char*, int) {
    std::free(block);
}

// Before main, so before OpenSSL has allocated anything; OpenSSL refuses the change later.
const bool allocatorInstalled =
    CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) == 1;

// Only the library's own calls count: OpenSSL calls its own functions too, and so do the tests.
bool fromLibrary(const void* caller) noexcept {
    Dl_info info{};
    return ::dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
           std::strstr(info.dli_fname, "libvynsslinit.so.13") != nullptr;
}

bool refuseCall(const void* caller) noexcept {
    return plan.what == Refused::call && fromLibrary(caller) && refuse(Refused::call);
}

// The library's call of X509_sign throws when the plan says so.
void throwIfPlanned(const void* caller) {
    if (!fromLibrary(caller)) {
        return;
    }
    if (plan.what == Refused::standardException) {
        plan.fired = true;
        throw std::runtime_error("signing broke down");
    }
    if (plan.what == Refused::otherException) {
        plan.fired = true;
        throw 7;
    }
}

// Run once when the library first reads a stored certificate: the moment between the check of
// the pair's directory and every use of it.
void (*beforeReadingCertificate)() = nullptr;

// The definition the library would have bound to without this program's.
template <typename Function>
Function next(const char* name) {
    void* address = ::dlsym(RTLD_NEXT, name);
    Function function = nullptr;
    static_assert(sizeof function == sizeof address);
    std::memcpy(&function, &address, sizeof function);
    return function;
}

} // namespace

// Each returns what the real function returns on failure when refused, and otherwise is the
// real function.
extern "C" {

BIO* BIO_new(const BIO_METHOD* method) {
    static const auto real = next<decltype(&BIO_new)>("BIO_new");
    return refuseCall(__builtin_return_address(0)) ? nullptr : real(method);
}
int BIO_write(BIO* bio, const void* data, int size) {
    static const auto real = next<decltype(&BIO_write)>("BIO_write");
    return refuseCall(__builtin_return_address(0)) ? -1 : real(bio, data, size);
}
long BIO_ctrl(BIO* bio, int command, long number, void* argument) {
    static const auto real = next<decltype(&BIO_ctrl)>("BIO_ctrl");
    return refuseCall(__builtin_return_address(0)) ? 0 : real(bio, command, number, argument);
}
EVP_PKEY* PEM_read_bio_PrivateKey(BIO* bio, EVP_PKEY** out, pem_password_cb* callback,
                                  void* argument) {
    static const auto real = next<decltype(&PEM_read_bio_PrivateKey)>("PEM_read_bio_PrivateKey");
    return refuseCall(__builtin_return_address(0)) ? nullptr : real(bio, out, callback, argument);
}
X509* PEM_read_bio_X509(BIO* bio, X509** out, pem_password_cb* callback, void* argument) {
    static const auto real = next<decltype(&PEM_read_bio_X509)>("PEM_read_bio_X509");
    if (beforeReadingCertificate != nullptr && fromLibrary(__builtin_return_address(0))) {
        std::exchange(beforeReadingCertificate, nullptr)();
    }
    return refuseCall(__builtin_return_address(0)) ? nullptr : real(bio, out, callback, argument);
}
int PEM_write_bio_PrivateKey(BIO* bio, const EVP_PKEY* key, const EVP_CIPHER* cipher,
                             const unsigned char* passphrase, int length, pem_password_cb* callback,
                             void* argument) {
    static const auto real = next<decltype(&PEM_write_bio_PrivateKey)>("PEM_write_bio_PrivateKey");
    return refuseCall(__builtin_return_address(0))
               ? 0
               : real(bio, key, cipher, passphrase, length, callback, argument);
}
int PEM_write_bio_X509(BIO* bio, const X509* certificate) {
    static const auto real = next<decltype(&PEM_write_bio_X509)>("PEM_write_bio_X509");
    return refuseCall(__builtin_return_address(0)) ? 0 : real(bio, certificate);
}
EVP_PKEY_CTX* EVP_PKEY_CTX_new_from_pkey(OSSL_LIB_CTX* library, EVP_PKEY* key,
                                         const char* properties) {
    static const auto real =
        next<decltype(&EVP_PKEY_CTX_new_from_pkey)>("EVP_PKEY_CTX_new_from_pkey");
    return refuseCall(__builtin_return_address(0)) ? nullptr : real(library, key, properties);
}
EVP_PKEY_CTX* EVP_PKEY_CTX_new_from_name(OSSL_LIB_CTX* library, const char* name,
                                         const char* properties) {
    static const auto real =
        next<decltype(&EVP_PKEY_CTX_new_from_name)>("EVP_PKEY_CTX_new_from_name");
    return refuseCall(__builtin_return_address(0)) ? nullptr : real(library, name, properties);
}
int EVP_PKEY_pairwise_check(EVP_PKEY_CTX* context) {
    static const auto real = next<decltype(&EVP_PKEY_pairwise_check)>("EVP_PKEY_pairwise_check");
    return refuseCall(__builtin_return_address(0)) ? 0 : real(context);
}
int EVP_PKEY_eq(const EVP_PKEY* a, const EVP_PKEY* b) {
    static const auto real = next<decltype(&EVP_PKEY_eq)>("EVP_PKEY_eq");
    return refuseCall(__builtin_return_address(0)) ? 0 : real(a, b);
}
int EVP_PKEY_keygen_init(EVP_PKEY_CTX* context) {
    static const auto real = next<decltype(&EVP_PKEY_keygen_init)>("EVP_PKEY_keygen_init");
    return refuseCall(__builtin_return_address(0)) ? 0 : real(context);
}
int EVP_PKEY_CTX_set_group_name(EVP_PKEY_CTX* context, const char* name) {
    static const auto real =
        next<decltype(&EVP_PKEY_CTX_set_group_name)>("EVP_PKEY_CTX_set_group_name");
    return refuseCall(__builtin_return_address(0)) ? 0 : real(context, name);
}
int EVP_PKEY_CTX_set_rsa_keygen_bits(EVP_PKEY_CTX* context, int bits) {
    static const auto real =
        next<decltype(&EVP_PKEY_CTX_set_rsa_keygen_bits)>("EVP_PKEY_CTX_set_rsa_keygen_bits");
    return refuseCall(__builtin_return_address(0)) ? 0 : real(context, bits);
}
int EVP_PKEY_generate(EVP_PKEY_CTX* context, EVP_PKEY** key) {
    static const auto real = next<decltype(&EVP_PKEY_generate)>("EVP_PKEY_generate");
    return refuseCall(__builtin_return_address(0)) ? 0 : real(context, key);
}
int ASN1_TIME_diff(int* days, int* seconds, const ASN1_TIME* from, const ASN1_TIME* to) {
    static const auto real = next<decltype(&ASN1_TIME_diff)>("ASN1_TIME_diff");
    return refuseCall(__builtin_return_address(0)) ? 0 : real(days, seconds, from, to);
}
EVP_PKEY* X509_get0_pubkey(const X509* certificate) {
    static const auto real = next<decltype(&X509_get0_pubkey)>("X509_get0_pubkey");
    return refuseCall(__builtin_return_address(0)) ? nullptr : real(certificate);
}
int RAND_bytes(unsigned char* buffer, int size) {
    static const auto real = next<decltype(&RAND_bytes)>("RAND_bytes");
    return refuseCall(__builtin_return_address(0)) ? 0 : real(buffer, size);
}
BIGNUM* BN_bin2bn(const unsigned char* bytes, int size, BIGNUM* number) {
    static const auto real = next<decltype(&BN_bin2bn)>("BN_bin2bn");
    return refuseCall(__builtin_return_address(0)) ? nullptr : real(bytes, size, number);
}
ASN1_INTEGER* BN_to_ASN1_INTEGER(const BIGNUM* number, ASN1_INTEGER* integer) {
    static const auto real = next<decltype(&BN_to_ASN1_INTEGER)>("BN_to_ASN1_INTEGER");
    return refuseCall(__builtin_return_address(0)) ? nullptr : real(number, integer);
}
X509* X509_new() {
    static const auto real = next<decltype(&X509_new)>("X509_new");
    return refuseCall(__builtin_return_address(0)) ? nullptr : real();
}
int X509_set_version(X509* certificate, long version) {
    static const auto real = next<decltype(&X509_set_version)>("X509_set_version");
    return refuseCall(__builtin_return_address(0)) ? 0 : real(certificate, version);
}
int X509_set_serialNumber(X509* certificate, ASN1_INTEGER* serial) {
    static const auto real = next<decltype(&X509_set_serialNumber)>("X509_set_serialNumber");
    return refuseCall(__builtin_return_address(0)) ? 0 : real(certificate, serial);
}
ASN1_TIME* X509_gmtime_adj(ASN1_TIME* time, long seconds) {
    static const auto real = next<decltype(&X509_gmtime_adj)>("X509_gmtime_adj");
    return refuseCall(__builtin_return_address(0)) ? nullptr : real(time, seconds);
}
ASN1_TIME* X509_time_adj_ex(ASN1_TIME* time, int days, long seconds, time_t* from) {
    static const auto real = next<decltype(&X509_time_adj_ex)>("X509_time_adj_ex");
    return refuseCall(__builtin_return_address(0)) ? nullptr : real(time, days, seconds, from);
}
int X509_set_pubkey(X509* certificate, EVP_PKEY* key) {
    static const auto real = next<decltype(&X509_set_pubkey)>("X509_set_pubkey");
    return refuseCall(__builtin_return_address(0)) ? 0 : real(certificate, key);
}
X509_NAME* X509_NAME_new() {
    static const auto real = next<decltype(&X509_NAME_new)>("X509_NAME_new");
    return refuseCall(__builtin_return_address(0)) ? nullptr : real();
}
int X509_NAME_add_entry_by_txt(X509_NAME* name, const char* field, int type,
                               const unsigned char* bytes, int length, int location, int set) {
    static const auto real =
        next<decltype(&X509_NAME_add_entry_by_txt)>("X509_NAME_add_entry_by_txt");
    return refuseCall(__builtin_return_address(0))
               ? 0
               : real(name, field, type, bytes, length, location, set);
}
int X509_set_subject_name(X509* certificate, const X509_NAME* name) {
    static const auto real = next<decltype(&X509_set_subject_name)>("X509_set_subject_name");
    return refuseCall(__builtin_return_address(0)) ? 0 : real(certificate, name);
}
int X509_set_issuer_name(X509* certificate, const X509_NAME* name) {
    static const auto real = next<decltype(&X509_set_issuer_name)>("X509_set_issuer_name");
    return refuseCall(__builtin_return_address(0)) ? 0 : real(certificate, name);
}
X509_EXTENSION* X509V3_EXT_nconf_nid(CONF* configuration, X509V3_CTX* context, int nid,
                                     const char* value) {
    static const auto real = next<decltype(&X509V3_EXT_nconf_nid)>("X509V3_EXT_nconf_nid");
    return refuseCall(__builtin_return_address(0)) ? nullptr
                                                   : real(configuration, context, nid, value);
}
int X509_add_ext(X509* certificate, X509_EXTENSION* extension, int location) {
    static const auto real = next<decltype(&X509_add_ext)>("X509_add_ext");
    return refuseCall(__builtin_return_address(0)) ? 0 : real(certificate, extension, location);
}
SSL_CTX* SSL_CTX_new(const SSL_METHOD* method) {
    static const auto real = next<decltype(&SSL_CTX_new)>("SSL_CTX_new");
    if (plan.what == Refused::tlsContext && fromLibrary(__builtin_return_address(0))) {
        plan.fired = true;
        return nullptr;
    }
    return refuseCall(__builtin_return_address(0)) ? nullptr : real(method);
}
int X509_get_signature_info(X509* certificate, int* digest, int* key, int* bits,
                            std::uint32_t* flags) {
    static const auto real = next<decltype(&X509_get_signature_info)>("X509_get_signature_info");
    return refuseCall(__builtin_return_address(0)) ? 0
                                                   : real(certificate, digest, key, bits, flags);
}
int X509_sign(X509* certificate, EVP_PKEY* key, const EVP_MD* digest) {
    static const auto real = next<decltype(&X509_sign)>("X509_sign");
    throwIfPlanned(__builtin_return_address(0));
    return refuseCall(__builtin_return_address(0)) ? 0 : real(certificate, key, digest);
}

} // extern "C"

namespace vyn::sslinit {
namespace {

namespace fs = std::filesystem;

constexpr long kMostRuns = 100000;
// Exit status bits of a child: Init failed; the refusal was reached.
constexpr int kInitFailed = 1;
constexpr int kFired = 2;
constexpr int kUnexpected = 8;

struct ChildRun {
    int exitStatus = -1; // -1 when the child did not exit normally
    std::string err;
    [[nodiscard]] bool failed() const { return (exitStatus & kInitFailed) != 0; }
    [[nodiscard]] bool fired() const { return (exitStatus & kFired) != 0; }
};

struct Started {
    pid_t pid;
    int errFd;
};

// Starts `body` in a child with standard error captured; its result is the exit status. The
// child leaves through exit, so the leak checker (asan preset) looks at what it left behind
// and fails the status when something leaked.
template <typename Body>
Started startChild(Body body, bool checkLeaks = true) {
    std::array<int, 2> err{};
    EXPECT_EQ(::pipe2(err.data(), O_CLOEXEC), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(err[1], STDERR_FILENO);
        const int status = body();
        if (!checkLeaks) {
            std::_Exit(status);
        }
        std::exit(status);
    }
    ::close(err[1]);
    return {pid, err[0]};
}

ChildRun finish(const Started& child) {
    ChildRun run;
    run.err = test::readAll(child.errFd);
    ::close(child.errFd);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        run.exitStatus = WEXITSTATUS(status);
    }
    return run;
}

// The stored pair parses and belongs together.
bool usablePair(const fs::path& directory) {
    const test::PkeyPtr key = test::readKey(directory / "key.pem");
    const test::X509Ptr certificate = test::readCertificate(directory / "cert.pem");
    return key && certificate && EVP_PKEY_eq(X509_get0_pubkey(certificate.get()), key.get()) == 1;
}

#ifdef VYNSSLINIT_TEST_SANITIZED
// OpenSSL 3.0 itself loses small objects when some of its own allocations fail (entries of its
// map of algorithm names, while it fetches an algorithm), and the leak checker's stacks stop
// where OpenSSL's code begins, so they cannot be told from a leak of the library: runs with a
// refused allocation are checked for everything but leaks. Runs with a refused call, which
// never reach those paths, are checked for leaks too.
bool checkLeaks(Refused what) {
    return what != Refused::allocation;
}
#else
bool checkLeaks(Refused) {
    return true;
}
#endif

// Init in a child on `directory`, refusing as told.
Started initialiseRefusing(const fs::path& directory, Refused what, long failing) {
    return startChild(
        [directory, what, failing] {
            ::setenv("VYNSSLINIT_DIR", directory.c_str(), 1);
            // OpenSSL's own process-wide setup goes first, unrefused: OpenSSL 3.0 does not survive
            // an allocation failing in it (its configuration modules go on with a lock it failed
            // to make), whoever calls it; there is nothing the library could do about that.
            if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) {
                return kUnexpected;
            }
            plan = FaultPlan{what, failing, 0, false};
            const int result = VYNSSLINIT_Init();
            const bool fired = plan.fired;
            plan = FaultPlan{};
            return (result == 1 ? 0 : kInitFailed) | (fired ? kFired : 0);
        },
        checkLeaks(what));
}

std::set<std::string> entriesOf(const fs::path& directory) {
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(directory, ignored)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

struct Situation {
    const char* name;
    const char* validDays; // of the pair there beforehand; null for none
};

void PrintTo(const Situation& situation, std::ostream* out) {
    *out << situation.name;
}

class OpenSslRunTest : public qor::testing::TemporaryDirectoryTest {
protected:
    void SetUp() override {
        TemporaryDirectoryTest::SetUp();
        environment_.set("VYNSSLINIT_KEY", std::nullopt);
        environment_.set("VYNSSLINIT_VALID_DAYS", std::nullopt);
        environment_.set("VYNSSLINIT_RENEW_DAYS", "30");
    }

    [[nodiscard]] fs::path slotDirectory(long slot) const {
        return root_ / ("pki" + std::to_string(slot));
    }

    // The directory of the run in `slot` of a batch, as the situation has it.
    fs::path prepare(long slot) {
        const fs::path directory = slotDirectory(slot);
        fs::remove_all(directory);
        if (key_.empty()) {
            return directory;
        }
        fs::create_directory(directory);
        fs::permissions(directory, fs::perms::owner_all);
        std::ofstream(directory / "key.pem", std::ios::binary) << key_;
        std::ofstream(directory / "cert.pem", std::ios::binary) << certificate_;
        fs::permissions(directory / "key.pem", fs::perms::owner_read | fs::perms::owner_write);
        return directory;
    }

    void makeStartingPair(const char* validDays) {
        const fs::path directory = root_ / "template";
        environment_.set("VYNSSLINIT_VALID_DAYS", std::string(validDays));
        environment_.set("VYNSSLINIT_RENEW_DAYS", "0");
        ASSERT_EQ(finish(initialiseRefusing(directory, Refused::nothing, 0)).exitStatus, 0);
        environment_.set("VYNSSLINIT_VALID_DAYS", std::nullopt);
        environment_.set("VYNSSLINIT_RENEW_DAYS", "30");
        key_ = test::readFile(directory / "key.pem");
        certificate_ = test::readFile(directory / "cert.pem");
        ASSERT_NE(key_, "");
    }

    test::ScopedEnvironment environment_;
    std::string key_;
    std::string certificate_;
};

class OpenSslFaultsTest : public OpenSslRunTest,
                          public ::testing::WithParamInterface<std::tuple<Refused, Situation>> {};

// Whatever escapes the library's own handling still ends as one line and the result 0, in the
// middle of a renewal: the lock taken, the new pair being made.
TEST_F(OpenSslRunTest, AnyExceptionEndsAsOneLineAndChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(makeStartingPair("10"));
    const struct {
        Refused what;
        const char* err;
    } cases[] = {
        {Refused::standardException, "vynsslinit: signing broke down\n"},
        {Refused::otherException, "vynsslinit: unexpected failure\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        const fs::path directory = prepare(0);
        const ChildRun run = finish(initialiseRefusing(directory, c.what, 0));
        EXPECT_EQ(run.exitStatus, kInitFailed | kFired);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(test::readFile(directory / "key.pem"), key_);
        EXPECT_EQ(test::readFile(directory / "cert.pem"), certificate_);
        for (const std::string& name : entriesOf(directory)) {
            EXPECT_NE(name.front(), '.') << "staged file left: " << name;
        }
    }
}

// OpenSSL failing to set up the TLS server that judges the pair says nothing of the pair: the
// run fails with one line and keeps it, for a pair that is kept, one that is due for renewal
// (whose new pair could not be judged either) and none at all.
TEST_F(OpenSslRunTest, ATlsServerThatCannotBeSetUpFailsTheRun) {
    for (const char* validDays : {"825", "10", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(validDays == nullptr ? "first run" : validDays);
        key_.clear();
        certificate_.clear();
        if (validDays != nullptr) {
            ASSERT_NO_FATAL_FAILURE(makeStartingPair(validDays));
        }
        const fs::path directory = prepare(0);
        const ChildRun run = finish(initialiseRefusing(directory, Refused::tlsContext, 0));
        EXPECT_EQ(run.exitStatus, kInitFailed | kFired);
        EXPECT_EQ(run.err, "vynsslinit: cannot set up a TLS server to judge the pair by: OpenSSL "
                           "gave no reason\n");
        EXPECT_EQ(test::readFile(directory / "key.pem"), key_);
        EXPECT_EQ(test::readFile(directory / "cert.pem"), certificate_);
        for (const std::string& name : entriesOf(directory)) {
            EXPECT_NE(name.front(), '.') << "staged file left: " << name;
        }
    }
}

// Where the home is writable by others, another account can swap the pair's directory for
// its own between the check and the use. Made to happen at that moment: when the run first
// reads the stored certificate, the checked directory is renamed and another takes its name.
// The run renews the pair in the directory it checked; the other is left as it was made.
TEST_F(OpenSslRunTest, ADirectorySwappedAfterItsCheckIsNotUsed) {
    ASSERT_NO_FATAL_FAILURE(makeStartingPair("10"));
    static fs::path home;
    home = root_ / "home";
    fs::create_directory(home);
    fs::permissions(home, fs::perms::all);
    fs::rename(prepare(0), home / "pki");
    const ChildRun run = finish(startChild([] {
        ::setenv("VYNSSLINIT_DIR", (home / "pki").c_str(), 1);
        beforeReadingCertificate = [] {
            std::error_code failed;
            fs::rename(home / "pki", home / "checked", failed);
            if (failed || ::mkdir((home / "pki").c_str(), 0700) != 0 ||
                (::geteuid() == 0 && ::chown((home / "pki").c_str(), test::kUnprivilegedId,
                                             test::kUnprivilegedId) != 0)) {
                std::_Exit(kUnexpected);
            }
        };
        const int result = VYNSSLINIT_Init();
        return (result == 1 ? 0 : kInitFailed) | (beforeReadingCertificate == nullptr ? kFired : 0);
    }));
    EXPECT_EQ(run.exitStatus, kFired) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(fs::is_empty(home / "pki")) << "the run wrote into the swapped-in directory";
    EXPECT_EQ(entriesOf(home / "checked"), (std::set<std::string>{"cert.pem", "key.pem", "lock"}));
    EXPECT_NE(test::readFile(home / "checked" / "key.pem"), key_);
    EXPECT_TRUE(usablePair(home / "checked"));
}

// Runs at once, each in a directory of its own.
constexpr long kBatch = 8;

#ifdef VYNSSLINIT_TEST_SANITIZED
// A child of a sanitized process costs some 100 ms: there every seventh allocation is refused
// (every call still), which the plain build complements with all of them.
constexpr long kAllocationStride = 7;
#else
constexpr long kAllocationStride = 1;
#endif

TEST_P(OpenSslFaultsTest, EveryFailureIsReportedAndChangesNothing) {
#ifdef VYNSSLINIT_TEST_EMULATED
    GTEST_SKIP() << "under the emulator the tens of thousands of runs take hours; the same code "
                    "is driven natively in the dev and asan presets";
#endif
    ASSERT_TRUE(allocatorInstalled) << "OpenSSL allocated before the counting functions";
    const Refused what = std::get<0>(GetParam());
    const Situation situation = std::get<1>(GetParam());
    if (situation.validDays != nullptr) {
        ASSERT_NO_FATAL_FAILURE(makeStartingPair(situation.validDays));
    }
    long failures = 0;
    long complete = 0; // the number of the first run that went through untouched
    const long stride = what == Refused::allocation ? kAllocationStride : 1;
    for (long base = 1; complete == 0 && base <= kMostRuns; base += kBatch * stride) {
        std::vector<Started> children;
        for (long slot = 0; slot < kBatch; ++slot) {
            children.push_back(initialiseRefusing(prepare(slot), what, base + slot * stride));
        }
        std::vector<ChildRun> runs;
        for (const Started& child : children) {
            runs.push_back(finish(child));
        }
        // One child checks the pairs of the batch: not the runs themselves, whose OpenSSL may
        // be left worse for the refusal, and not this process, whose OpenSSL stays cold.
        const int unusable = finish(startChild([&] {
                                 int slots = 0;
                                 for (long slot = 0; slot < kBatch; ++slot) {
                                     const auto& run = runs[static_cast<std::size_t>(slot)];
                                     if (run.exitStatus == 0 || run.exitStatus == kFired) {
                                         slots |= usablePair(slotDirectory(slot)) ? 0 : 1 << slot;
                                     }
                                 }
                                 return slots;
                             })).exitStatus;
        ASSERT_GE(unusable, 0);
        for (long slot = 0; slot < kBatch && complete == 0; ++slot) {
            const ChildRun& run = runs[static_cast<std::size_t>(slot)];
            const fs::path directory = slotDirectory(slot);
            SCOPED_TRACE("refusing number " + std::to_string(base + slot * stride));
            ASSERT_GE(run.exitStatus, 0) << "the child crashed";
            ASSERT_LE(run.exitStatus, kInitFailed | kFired) << "the child leaked or crashed";
            for (const std::string& name : entriesOf(directory)) {
                EXPECT_NE(name.front(), '.') << "staged file left: " << name;
            }
            if (!run.failed()) {
                // Untouched; or OpenSSL got over it; or a pair to be replaced anyway was judged
                // unusable.
                EXPECT_EQ(run.err, "");
                EXPECT_EQ(unusable & (1 << slot), 0) << "succeeded without a usable pair";
            } else {
                ++failures;
                EXPECT_TRUE(run.fired()) << run.err;
                EXPECT_EQ(run.err.rfind("vynsslinit: ", 0), 0u) << run.err;
                EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
                EXPECT_EQ(test::readFile(directory / "key.pem"), key_);
                EXPECT_EQ(test::readFile(directory / "cert.pem"), certificate_);
            }
            if (!run.fired()) {
                complete = base + slot * stride;
            }
            if (HasFailure()) {
                return;
            }
        }
    }
    EXPECT_NE(complete, 0) << "no run went through";
    EXPECT_GT(failures, 0) << "no refusal made a run fail";
    std::printf("%s, refusing %s: up to number %ld, %ld runs failed\n", situation.name,
                what == Refused::allocation ? "allocations" : "calls", complete, failures);
}

const Situation kSituations[] = {
    {"first run", nullptr},
    {"renewal", "10"},
    {"kept pair", "825"},
};

std::string nameOf(const ::testing::TestParamInfo<std::tuple<Refused, Situation>>& info) {
    std::string name = std::get<0>(info.param) == Refused::allocation ? "Allocation_" : "Call_";
    for (const char* c = std::get<1>(info.param).name; *c != '\0'; ++c) {
        name += *c == ' ' ? '_' : *c;
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(OpenSsl, OpenSslFaultsTest,
                         ::testing::Combine(::testing::Values(Refused::allocation, Refused::call),
                                            ::testing::ValuesIn(kSituations)),
                         nameOf);

} // namespace
} // namespace vyn::sslinit
