// OpenSSL behind Credentials.h. Every OpenSSL object is owned by one of the pointers of
// OpenSslPointers.h, and the thread's error queue is emptied after each failure so that a later
// report names its own cause.
#include "vynsslinit/Credentials.h"

#include "vynsslinit/Failure.h"
#include "vynsslinit/Files.h"

#include <openssl/bn.h>
#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <array>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

namespace vyn::sslinit {
namespace {

constexpr std::size_t kSerialBytes = 16;
constexpr std::size_t kMostCommonNameLength = 63;
constexpr char kLocalhost[] = "localhost";
// How far before the floor a pair made while the clock is behind starts.
constexpr long kStartBeforeFloorSeconds = 60 * 60;

using DecoderContextPtr = OpenSslPtr<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;
using SslContextPtr = OpenSslPtr<SSL_CTX, SSL_CTX_free>;
using TimePtr = OpenSslPtr<ASN1_TIME, ASN1_TIME_free>;
using GeneralNamesPtr = OpenSslPtr<GENERAL_NAMES, GENERAL_NAMES_free>;

// One entry of the certificate's subjectAltName: its type, its text in the extension's
// configuration form, and the bytes the certificate holds for it.
struct AlternativeName {
    int type;
    std::string text;
    std::string bytes;
};

// The names every certificate this library makes carries, in this order.
std::vector<AlternativeName> alternativeNamesFor(const std::string& hostName) {
    std::vector<AlternativeName> names{{GEN_DNS, hostName, hostName}};
    if (hostName != kLocalhost) {
        names.push_back({GEN_DNS, kLocalhost, kLocalhost});
    }
    names.push_back({GEN_IPADD, "127.0.0.1", std::string("\x7f\0\0\x01", 4)});
    names.push_back({GEN_IPADD, "::1", std::string(15, '\0') + '\x01'});
    return names;
}

// Throws Failure with `what` and the reason of the oldest error OpenSSL queued.
[[noreturn]] void failOpenSsl(const std::string& what) {
    const unsigned long code = ERR_get_error();
    const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
    ERR_clear_error();
    fail(what + ": " + (reason != nullptr ? reason : "OpenSSL gave no reason"));
}

// Answers every passphrase request with no passphrase, so that an encrypted key fails to
// load instead of prompting on a terminal.
int refusePassphrase(char*, int, int, void*) {
    return 0;
}

// The whole file in memory that OpenSSL owns; a key's copy in its secure memory, cleansed
// when it is released. Reading it whole first is what tells a file that cannot be read from
// one that does not parse.
BioPtr readStored(const StoredFile& file, const BIO_METHOD* method) {
    BioPtr bio(BIO_new(method));
    if (!bio) {
        throw std::bad_alloc();
    }
    std::array<unsigned char, 4096> buffer{};
    for (;;) {
        const std::size_t got = readSome(file.fd, file.path, buffer.data(), buffer.size());
        if (got == 0) {
            break;
        }
        if (BIO_write(bio.get(), buffer.data(), static_cast<int>(got)) != static_cast<int>(got)) {
            OPENSSL_cleanse(buffer.data(), buffer.size());
            throw std::bad_alloc();
        }
    }
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return bio;
}

// True when OpenSSL queued a failure to allocate: then nothing is known about the pair.
bool ranOutOfMemory() {
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
        if (ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE) {
            return true;
        }
    }
    return false;
}

// The first PEM block of `text` decoded as a private key of type `type` alone, or null.
PkeyPtr decodeKeyOfType(const BUF_MEM& text, const char* type) {
    // A read-only view: the key's bytes stay in the secure buffer only.
    const BioPtr view(BIO_new_mem_buf(text.data, static_cast<int>(text.length)));
    EVP_PKEY* key = nullptr;
    const DecoderContextPtr decoder(OSSL_DECODER_CTX_new_for_pkey(
        &key, "PEM", nullptr, type, EVP_PKEY_KEYPAIR, nullptr, nullptr));
    if (!view || !decoder ||
        OSSL_DECODER_CTX_set_pem_password_cb(decoder.get(), refusePassphrase, nullptr) != 1 ||
        OSSL_DECODER_from_bio(decoder.get(), view.get()) != 1) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return PkeyPtr(key);
}

// The key as PEM_read_bio_PrivateKey reads it. That reader sets up every decoder of every
// provider for every key type, which costs more than all the checks together, so the common
// file, whose first block is a key of the certificate's type `type`, is first decoded with
// the decoders of that type alone: it is then the very key the general reader returns. Any
// other file (parameters or another key type in front, an encrypted key) goes to the general
// reader, whose result the checks judge as before.
PkeyPtr readKey(BIO* text, const char* type) {
    BUF_MEM* memory = nullptr;
    BIO_get_mem_ptr(text, &memory);
    if (type != nullptr && memory != nullptr && memory->length <= INT_MAX) {
        if (PkeyPtr key = decodeKeyOfType(*memory, type)) {
            return key;
        }
    }
    return PkeyPtr(PEM_read_bio_PrivateKey(text, nullptr, refusePassphrase, nullptr));
}

// The private half belongs to the public half (a file can hold a mismatched pair).
bool keyIsConsistent(EVP_PKEY* key) {
    const PkeyContextPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    return context && EVP_PKEY_pairwise_check(context.get()) == 1;
}

// Compares through OpenSSL's calendar arithmetic, which stays right past 2038 where time_t
// has 32 bits (the ARM target). While the clock is behind, the reference is the floor, and a
// start after the clock says nothing against the pair.
bool currentFor(const X509* certificate, int renewDays, const Clock& clock) {
    const TimePtr floor(clock.behind ? ASN1_TIME_set(nullptr, clock.reference) : nullptr);
    if (clock.behind && !floor) {
        return false;
    }
    int days = 0;
    int seconds = 0;
    if (!clock.behind &&
        (ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate), nullptr) != 1 ||
         days < 0 || seconds < 0)) {
        return false;
    }
    if (ASN1_TIME_diff(&days, &seconds, floor.get(), X509_get0_notAfter(certificate)) != 1) {
        return false;
    }
    return days > renewDays || (days == renewDays && seconds > 0);
}

bool isOfKind(const EVP_PKEY* key, const KeyKind& kind) {
    if (EVP_PKEY_is_a(key, kind.algorithm) != 1) {
        return false;
    }
    if (kind.rsaBits != 0 && EVP_PKEY_get_bits(key) != kind.rsaBits) {
        return false;
    }
    if (kind.group == nullptr) {
        return true;
    }
    std::array<char, 80> group{};
    return EVP_PKEY_get_group_name(key, group.data(), group.size(), nullptr) == 1 &&
           std::strcmp(group.data(), kind.group) == 0;
}

bool hasName(const GENERAL_NAMES* names, const AlternativeName& wanted) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        int type = 0;
        const auto* value = static_cast<const ASN1_STRING*>(
            GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, i), &type));
        if (type == wanted.type && value != nullptr &&
            static_cast<std::size_t>(ASN1_STRING_length(value)) == wanted.bytes.size() &&
            std::memcmp(ASN1_STRING_get0_data(value), wanted.bytes.data(), wanted.bytes.size()) ==
                0) {
            return true;
        }
    }
    return false;
}

// The subject is the host, and the alternative names are exactly the ones makePair writes:
// after the host was renamed the old certificate no longer names it.
bool namesHost(X509* certificate, const std::string& hostName) {
    std::array<char, kMostCommonNameLength + 2> commonName{};
    const int length =
        X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName,
                                  commonName.data(), static_cast<int>(commonName.size()));
    if (length < 0 || commonName.data() != hostName) {
        return false;
    }
    const GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    const std::vector<AlternativeName> wanted = alternativeNamesFor(hostName);
    if (!names || sk_GENERAL_NAME_num(names.get()) != static_cast<int>(wanted.size())) {
        return false;
    }
    for (const AlternativeName& name : wanted) {
        if (!hasName(names.get(), name)) {
            return false;
        }
    }
    return true;
}

// What a TLS server of the OpenSSL this library runs with says of a pair, and at which
// security level it judged.
enum class TlsVerdict { accepted, refused, signatureUnknown };
struct TlsJudgement {
    TlsVerdict verdict;
    int level;
};

// Whether a TLS server of the OpenSSL this library runs with would load the pair: the key's
// strength and the certificate's signature judged by that OpenSSL's own security callback at
// its configured level (a server refuses a weak key with "ee key too small"), not by numbers
// of this library's own. The same judgement serves the stored pair and a new one. Throws
// Failure when OpenSSL cannot set up the server that judges: that says nothing of the pair.
TlsJudgement judgeForTls(EVP_PKEY* key, X509* certificate) {
    // What the checks before left queued is not this step's reason.
    ERR_clear_error();
    const SslContextPtr context(SSL_CTX_new(TLS_server_method()));
    if (!context) {
        failOpenSsl("cannot set up a TLS server to judge the pair by");
    }
    const auto callback = SSL_CTX_get_security_callback(context.get());
    void* data = SSL_CTX_get0_security_ex_data(context.get());
    const int level = SSL_CTX_get_security_level(context.get());
    if (callback == nullptr) {
        fail("cannot judge the pair: OpenSSL's TLS server has no security callback");
    }
    int digest = 0;
    int signatureBits = 0;
    std::uint32_t flags = 0;
    if (X509_get_signature_info(certificate, &digest, nullptr, &signatureBits, &flags) != 1 ||
        (flags & X509_SIG_INFO_VALID) == 0) {
        return {TlsVerdict::signatureUnknown, level};
    }
    const bool accepted = callback(nullptr, context.get(), SSL_SECOP_EE_KEY,
                                   EVP_PKEY_get_security_bits(key), 0, certificate, data) == 1 &&
                          callback(nullptr, context.get(), SSL_SECOP_CA_MD, signatureBits, digest,
                                   certificate, data) == 1;
    return {accepted ? TlsVerdict::accepted : TlsVerdict::refused, level};
}

bool tlsStackAccepts(EVP_PKEY* key, X509* certificate) {
    return judgeForTls(key, certificate).verdict == TlsVerdict::accepted;
}

// A new pair the web server could not load is no better than the one it would replace: the
// run fails, and what was there stays.
void requireTlsStackAccepts(EVP_PKEY* key, X509* certificate, const KeyKind& kind) {
    const TlsJudgement judgement = judgeForTls(key, certificate);
    if (judgement.verdict == TlsVerdict::signatureUnknown) {
        failOpenSsl("cannot read the signature of the new certificate");
    }
    if (judgement.verdict == TlsVerdict::refused) {
        ERR_clear_error();
        fail(std::string("cannot make a pair of the key kind ") + kind.name +
             ": the system's TLS security level (" + std::to_string(judgement.level) +
             ") refuses it");
    }
}

// A key that group or others may read, or that another account owns and so may read, may have
// been copied.
bool keyIsPrivate(const struct stat& status) {
    return (status.st_mode & (S_IRWXG | S_IRWXO)) == 0 && status.st_uid == ::geteuid();
}

int configureKey(EVP_PKEY_CTX* context, const KeyKind& kind) {
    if (kind.group != nullptr) {
        return EVP_PKEY_CTX_set_group_name(context, kind.group);
    }
    if (kind.rsaBits != 0) {
        return EVP_PKEY_CTX_set_rsa_keygen_bits(context, kind.rsaBits);
    }
    return 1;
}

PkeyPtr generateKey(const KeyKind& kind) {
    const PkeyContextPtr context(EVP_PKEY_CTX_new_from_name(nullptr, kind.algorithm, nullptr));
    if (!context || EVP_PKEY_keygen_init(context.get()) <= 0) {
        failOpenSsl("cannot start making the key");
    }
    if (configureKey(context.get(), kind) <= 0) {
        failOpenSsl("cannot choose the kind of key");
    }
    EVP_PKEY* made = nullptr;
    if (EVP_PKEY_generate(context.get(), &made) <= 0) {
        failOpenSsl("cannot make the key");
    }
    return PkeyPtr(made);
}

// Positive (the top bit clear) and at most 16 octets, as certificate serials must be.
void setRandomSerial(X509* certificate) {
    std::array<unsigned char, kSerialBytes> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        failOpenSsl("cannot draw a serial number");
    }
    bytes[0] &= 0x7F;
    const BignumPtr number(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    const IntegerPtr serial(number ? BN_to_ASN1_INTEGER(number.get(), nullptr) : nullptr);
    if (!serial || X509_set_serialNumber(certificate, serial.get()) != 1) {
        failOpenSsl("cannot set the serial number");
    }
}

void setNames(X509* certificate, const std::string& hostName) {
    const NamePtr name(X509_NAME_new());
    if (!name ||
        X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(hostName.c_str()), -1, -1,
                                   0) != 1 ||
        X509_set_subject_name(certificate, name.get()) != 1 ||
        X509_set_issuer_name(certificate, name.get()) != 1) {
        failOpenSsl("cannot set the certificate's name");
    }
}

void addExtension(X509* certificate, int nid, const std::string& value) {
    X509V3_CTX context{};
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    const ExtensionPtr extension(X509V3_EXT_nconf_nid(nullptr, &context, nid, value.c_str()));
    if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
        failOpenSsl("cannot add the certificate extension " + std::string(OBJ_nid2sn(nid)));
    }
}

void addExtensions(X509* certificate, const KeyKind& kind, const std::string& hostName) {
    std::string alternativeNames;
    for (const AlternativeName& name : alternativeNamesFor(hostName)) {
        alternativeNames += alternativeNames.empty() ? "" : ",";
        alternativeNames += (name.type == GEN_DNS ? "DNS:" : "IP:") + name.text;
    }
    addExtension(certificate, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate, NID_key_usage, kind.keyUsage);
    addExtension(certificate, NID_ext_key_usage, "serverAuth");
    addExtension(certificate, NID_subject_alt_name, alternativeNames);
    addExtension(certificate, NID_subject_key_identifier, "hash");
}

// From now, or, while the clock is behind, from a little before the floor: a pair that starts
// at a clock known to be wrong would be expired, or nearly so, once the clock is right.
void setValidity(X509* certificate, int validDays, const Clock& clock) {
    std::time_t floor = clock.reference;
    const bool set =
        clock.behind
            ? X509_time_adj_ex(X509_getm_notBefore(certificate), 0, -kStartBeforeFloorSeconds,
                               &floor) != nullptr &&
                  X509_time_adj_ex(X509_getm_notAfter(certificate), validDays, 0, &floor) != nullptr
            : X509_gmtime_adj(X509_getm_notBefore(certificate), 0) != nullptr &&
                  X509_time_adj_ex(X509_getm_notAfter(certificate), validDays, 0, nullptr) !=
                      nullptr;
    if (!set) {
        failOpenSsl("cannot set the certificate's validity");
    }
}

// The kind's digest; null for a kind that signs with none of its own.
const EVP_MD* signingDigest(const KeyKind& kind) {
    if (kind.digest == nullptr) {
        return nullptr;
    }
    const EVP_MD* digest = EVP_get_digestbyname(kind.digest);
    if (digest == nullptr) {
        failOpenSsl(std::string("cannot find the digest ") + kind.digest);
    }
    return digest;
}

X509Ptr buildCertificate(EVP_PKEY* key, const KeyKind& kind, int validDays,
                         const std::string& hostName, const Clock& clock) {
    X509Ptr certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) {
        failOpenSsl("cannot start the certificate");
    }
    setRandomSerial(certificate.get());
    setValidity(certificate.get(), validDays, clock);
    if (X509_set_pubkey(certificate.get(), key) != 1) {
        failOpenSsl("cannot put the key in the certificate");
    }
    setNames(certificate.get(), hostName);
    addExtensions(certificate.get(), kind, hostName);
    if (X509_sign(certificate.get(), key, signingDigest(kind)) <= 0) {
        failOpenSsl("cannot sign the certificate");
    }
    return certificate;
}

// ASCII only, whatever the locale says is a letter: a certificate's name is plain ASCII.
bool isAsciiLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isDnsName(const std::string& name) {
    if (name.empty() || name.size() > kMostCommonNameLength || name.front() == '.' ||
        name.front() == '-') {
        return false;
    }
    for (const char c : name) {
        if (!isAsciiLetterOrDigit(c) && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

} // namespace

ByteRange PemPair::bytesOf(BIO* bio) noexcept {
    BUF_MEM* memory = nullptr;
    BIO_get_mem_ptr(bio, &memory);
    if (memory == nullptr) {
        return {nullptr, 0};
    }
    return {memory->data, memory->length};
}

void startOpenSsl() {
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1 ||
        OSSL_LIB_CTX_get0_global_default() == nullptr) {
        failOpenSsl("cannot start OpenSSL");
    }
}

bool pairIsUsable(const StoredFile& key, const StoredFile& certificate,
                  const PairExpectations& expected) {
    if (key.status.st_size > kMostStoredBytes || certificate.status.st_size > kMostStoredBytes ||
        !keyIsPrivate(key.status)) {
        return false;
    }
    const BioPtr keyText = readStored(key, BIO_s_secmem());
    const BioPtr certificateText = readStored(certificate, BIO_s_mem());
    // The certificate first: its key type narrows the decoding of the key.
    const X509Ptr x509(
        PEM_read_bio_X509(certificateText.get(), nullptr, refusePassphrase, nullptr));
    const EVP_PKEY* publicKey = x509 ? X509_get0_pubkey(x509.get()) : nullptr;
    const PkeyPtr pkey =
        x509 ? readKey(keyText.get(),
                       publicKey != nullptr ? EVP_PKEY_get0_type_name(publicKey) : nullptr)
             : nullptr;
    const bool usable = pkey && x509 && keyIsConsistent(pkey.get()) &&
                        EVP_PKEY_eq(X509_get0_pubkey(x509.get()), pkey.get()) == 1 &&
                        currentFor(x509.get(), expected.renewDays, expected.clock) &&
                        isOfKind(pkey.get(), expected.kind) &&
                        namesHost(x509.get(), expected.hostName) &&
                        tlsStackAccepts(pkey.get(), x509.get());
    // What made a pair unusable is the reason to replace it, not a failure to report; only
    // running out of memory on the way says nothing about the pair.
    if (ranOutOfMemory()) {
        throw std::bad_alloc();
    }
    return usable;
}

PemPair makePair(const KeyKind& kind, int validDays, const std::string& hostName,
                 const Clock& clock) {
    const PkeyPtr key = generateKey(kind);
    const X509Ptr certificate = buildCertificate(key.get(), kind, validDays, hostName, clock);
    requireTlsStackAccepts(key.get(), certificate.get(), kind);
    // The secure-memory buffer is cleansed when it is freed.
    BioPtr keyText(BIO_new(BIO_s_secmem()));
    if (!keyText || PEM_write_bio_PrivateKey(keyText.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                             nullptr) != 1) {
        failOpenSsl("cannot encode the key");
    }
    BioPtr certificateText(BIO_new(BIO_s_mem()));
    if (!certificateText || PEM_write_bio_X509(certificateText.get(), certificate.get()) != 1) {
        failOpenSsl("cannot encode the certificate");
    }
    PemPair pair(std::move(keyText), std::move(certificateText));
    // An empty text would be stored as a pair that can never be used.
    if (pair.key().size == 0 || pair.certificate().size == 0) {
        failOpenSsl("cannot encode the pair");
    }
    return pair;
}

std::string certificateHostName() {
    std::array<char, 256> buffer{};
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0) {
        return kLocalhost;
    }
    const std::string name = buffer.data();
    return isDnsName(name) ? name : kLocalhost;
}

} // namespace vyn::sslinit
