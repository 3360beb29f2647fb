/*
 * Runs VYNSSLINIT_Init under observation and makes or reads the PEM files it works on. In this
 * process, standard error is swapped for a temporary file around the call; in a child, the result
 * travels back as the exit status and the error text through a pipe, and both meet again in one
 * InitOutcome. Starting and reaping children are separate steps, so that several can be alive
 * before the first is collected. The certificate builders call OpenSSL directly, and each signs
 * only once every other field is in place.
 */
#include "tests/vynsslinit/SslinitTestSupport.h"

#include "vynsslinit/vynsslinit.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace vyn::sslinit::test {
namespace {

[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

struct Pipe {
    // -1 stands for no pipe; childRun then skips the wait.
    int readEnd = -1;
    int writeEnd = -1;
};

Pipe makePipe() {
    std::array<int, 2> fds{};
    // Close-on-exec has no effect on a plain fork, so parent and child must each close the ends
    // they do not use.
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        throwErrno("pipe2");
    }
    return {fds[0], fds[1]};
}

void dropPrivileges() noexcept {
    // The groups go first: once the user ids are given up, the process may no longer change them.
    // Status 90 lies above 1, so reap reports it as a failure.
    if (::setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0 ||
        ::setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0) {
        ::_exit(90);
    }
}

// Child side: waits for the start pipe to close (when given; the child closes its own copy
// of the writing end first), calls Init with standard error on `errFd`, and reports Init's
// result as the exit status (0 or 1). Exits with _exit so nothing of the test program runs
// twice.
[[noreturn]] void childRun(const Pipe& start, int errFd, bool unprivileged) noexcept {
    // A child that kept its own writing end would hold the pipe open and wait for itself forever.
    if (start.readEnd >= 0) {
        ::close(start.writeEnd);
        char ignored = 0;
        // Nothing is ever written to this pipe, so the read returns 0 once the last writing end
        // closes; only an interrupted read is repeated.
        while (::read(start.readEnd, &ignored, 1) < 0 && errno == EINTR) {
        }
    }
    if (::dup2(errFd, STDERR_FILENO) < 0) {
        ::_exit(91);
    }
    if (unprivileged && ::geteuid() == 0) {
        dropPrivileges();
    }
    ::_exit(VYNSSLINIT_Init() != 0 ? 1 : 0);
}

struct Started {
    pid_t pid;
    int errFd;
};

InitOutcome reap(const Started& child) {
    InitOutcome outcome;
    // The pipe is drained before the wait: a child with more output than the pipe holds would
    // block in its write while this process waited for its exit.
    outcome.err = readAll(child.errFd);
    ::close(child.errFd);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throwErrno("waitpid");
        }
    }
    // Only 0 and 1 are results of Init. A signal, or the setup statuses 90 and 91, leaves the
    // result at -1.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        ADD_FAILURE() << "the child calling Init ended with wait status " << status;
        return outcome;
    }
    outcome.result = WEXITSTATUS(status);
    return outcome;
}

// The parent closes its copy of the error pipe's writing end before returning, so no later child
// inherits it and readAll meets the end when this child exits.
Started startChild(const Pipe& start, bool unprivileged) {
    const Pipe err = makePipe();
    // Empties the stdio buffers, which the child would otherwise inherit and could write out a
    // second time.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        throwErrno("fork");
    }
    if (pid == 0) {
        childRun(start, err.writeEnd, unprivileged);
    }
    ::close(err.writeEnd);
    return {pid, err.readEnd};
}

// What the PEM reader `read` makes of the file; null when it cannot be opened or parsed.
template <typename T>
T* readPem(const std::filesystem::path& path,
           T* (*read)(std::FILE*, T**, pem_password_cb*, void*)) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return nullptr;
    }
    // Given no object to fill, the reader allocates one, which the caller then owns.
    T* object = read(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    return object;
}

} // namespace

ScopedEnvironment::~ScopedEnvironment() {
    // Newest first, so that a name set twice gets its first value back: with "1" changed to "2"
    // and then "3", the saved values "2" and "1" are restored in that order.
    for (auto entry = saved_.rbegin(); entry != saved_.rend(); ++entry) {
        if (entry->second) {
            ::setenv(entry->first.c_str(), entry->second->c_str(), 1);
        } else {
            ::unsetenv(entry->first.c_str());
        }
    }
}

void ScopedEnvironment::set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    // Copied before the change, which may invalidate the pointer from getenv. An unset variable is
    // kept apart from an empty one.
    saved_.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

InitOutcome initialise() {
    // A file takes any amount of output without a reader, whereas a full pipe would block Init in
    // this same process.
    std::FILE* capture = std::tmpfile();
    if (capture == nullptr) {
        throwErrno("tmpfile");
    }
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(capture), STDERR_FILENO);
    InitOutcome outcome;
    outcome.result = VYNSSLINIT_Init();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // The duplicated descriptor shares its offset with the file, which stands after Init's last
    // byte by now.
    std::rewind(capture);
    outcome.err = readAll(::fileno(capture));
    std::fclose(capture);
    return outcome;
}

InitOutcome initialiseInChild(bool unprivileged) {
    return reap(startChild(Pipe{}, unprivileged));
}

std::vector<InitOutcome> initialiseConcurrently(int count) {
    const Pipe start = makePipe();
    std::vector<Started> children;
    for (int i = 0; i < count; ++i) {
        children.push_back(startChild(start, false));
    }
    ::close(start.readEnd);
    ::close(start.writeEnd);
    std::vector<InitOutcome> outcomes;
    // Reaped in starting order, whichever child finishes first; closing both ends above is what
    // released them.
    for (const Started& child : children) {
        outcomes.push_back(reap(child));
    }
    return outcomes;
}

PkeyPtr readKey(const std::filesystem::path& path) {
    return PkeyPtr(readPem(path, PEM_read_PrivateKey));
}

X509Ptr readCertificate(const std::filesystem::path& path) {
    return X509Ptr(readPem(path, PEM_read_X509));
}

X509Ptr certificateFor(EVP_PKEY* key, long fromDays, long toDays) {
    // Negative days lie in the past: -10 gives -864000 seconds. Where long has 32 bits, the
    // product fits up to 24855 days.
    constexpr long kSecondsPerDay = 24 * 60 * 60;
    X509Ptr certificate(X509_new());
    // Points into the certificate, which keeps ownership. The common name must be added before
    // this name is copied as the issuer.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    if (X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), fromDays * kSecondsPerDay) ==
            nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), toDays * kSecondsPerDay) ==
            nullptr ||
        X509_set_pubkey(certificate.get(), key) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                   0) != 1 ||
        X509_set_issuer_name(certificate.get(), name) != 1 ||
        X509_sign(certificate.get(), key, EVP_sha256()) <= 0) {
        ADD_FAILURE() << "cannot build the test certificate";
    }
    return certificate;
}

namespace {

constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;

// `time` set to `seconds` since 1970 through OpenSSL's calendar, so that it holds past 2038.
bool setTime(ASN1_TIME* time, std::int64_t seconds) {
    // For example, 2147483648 splits into 24855 days and 11648 seconds, each small enough for its
    // parameter.
    const auto days = static_cast<int>(seconds / kSecondsPerDay);
    const auto rest = static_cast<long>(seconds % kSecondsPerDay);
    return ASN1_TIME_adj(time, 0, days, rest) != nullptr;
}

void addExtension(X509* certificate, int nid, const char* value) {
    X509V3_CTX context{};
    // Issuer and subject are the same certificate, as it is self-signed.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_nconf_nid(nullptr, &context, nid, value);
    EXPECT_NE(extension, nullptr) << OBJ_nid2sn(nid);
    // The certificate stores a copy, so the extension is still freed here.
    EXPECT_EQ(X509_add_ext(certificate, extension, -1), 1);
    X509_EXTENSION_free(extension);
}

} // namespace

void writePairLikeTheLibrary(const std::filesystem::path& directory, const std::string& hostName,
                             const EVP_MD* digest, std::int64_t notBefore, std::int64_t notAfter,
                             EVP_PKEY* key) {
    // Owns only a key made here; one passed in stays the caller's.
    PkeyPtr made(key == nullptr ? EVP_EC_gen("P-256") : nullptr);
    EVP_PKEY* pkey = key == nullptr ? made.get() : key;
    ASSERT_NE(pkey, nullptr);
    X509Ptr certificate(X509_new());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    // "localhost" is not listed twice, because namesHost compares the number of entries: three for
    // localhost, four for any other host.
    const std::string alternativeNames = "DNS:" + hostName +
                                         (hostName == "localhost" ? "" : ",DNS:localhost") +
                                         ",IP:127.0.0.1,IP:::1";
    // A failed assertion returns from this function only, before either file is written; the
    // caller carries on.
    ASSERT_TRUE(X509_set_version(certificate.get(), X509_VERSION_3) == 1 &&
                ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 7) == 1 &&
                setTime(X509_getm_notBefore(certificate.get()), notBefore) &&
                setTime(X509_getm_notAfter(certificate.get()), notAfter) &&
                X509_set_pubkey(certificate.get(), pkey) == 1 &&
                X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                           reinterpret_cast<const unsigned char*>(hostName.c_str()),
                                           -1, -1, 0) == 1 &&
                X509_set_issuer_name(certificate.get(), name) == 1);
    addExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate.get(), NID_subject_alt_name, alternativeNames.c_str());
    ASSERT_GT(X509_sign(certificate.get(), pkey, digest), 0);
    writeCertificate(directory / "cert.pem", certificate.get());
    const std::filesystem::path keyPath = directory / "key.pem";
    // Opening an existing file keeps its old mode, so the mode is set explicitly, before any key
    // bytes are written; keyIsPrivate rejects a key that group or others can access.
    std::FILE* file = std::fopen(keyPath.c_str(), "w");
    ASSERT_NE(file, nullptr);
    ::fchmod(::fileno(file), 0600);
    EXPECT_EQ(PEM_write_PrivateKey(file, pkey, nullptr, nullptr, 0, nullptr, nullptr), 1);
    // Buffered bytes may reach the file only now, so a full disk can first show here.
    EXPECT_EQ(std::fclose(file), 0);
}

void writeCertificate(const std::filesystem::path& path, X509* certificate) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(PEM_write_X509(file, certificate), 1);
    EXPECT_EQ(std::fclose(file), 0);
}

std::string readAll(int fd) {
    std::string text;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got > 0) {
            text.append(buffer.data(), static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            // A read error also ends the loop, keeping what came before it. The descriptor stays
            // open for the caller to close.
            return text;
        }
    }
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // These iterators skip no whitespace, so comparisons of two reads are exact to the byte.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace vyn::sslinit::test
