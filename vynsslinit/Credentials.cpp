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
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <array>
#include <climits>
#include <new>

namespace vyn::sslinit {
namespace {

constexpr std::size_t kSerialBytes = 16;
constexpr std::size_t kMostCommonNameLength = 63;
constexpr char kLocalhost[] = "localhost";

using DecoderContextPtr = OpenSslPtr<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;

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
// has 32 bits (the ARM target).
bool validFromNowFor(const X509* certificate, int renewDays) {
    int days = 0;
    int seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate), nullptr) != 1 ||
        days < 0 || seconds < 0) {
        return false;
    }
    if (ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(certificate)) != 1) {
        return false;
    }
    return days > renewDays || (days == renewDays && seconds > 0);
}

const char* algorithmName(KeyKind kind) {
    switch (kind) {
    case KeyKind::ecP256:
        return "EC";
    case KeyKind::rsa2048:
    case KeyKind::rsa3072:
        return "RSA";
    }
    fail("unknown key kind");
}

int configureKey(EVP_PKEY_CTX* context, KeyKind kind) {
    switch (kind) {
    case KeyKind::ecP256:
        return EVP_PKEY_CTX_set_group_name(context, "P-256");
    case KeyKind::rsa2048:
        return EVP_PKEY_CTX_set_rsa_keygen_bits(context, 2048);
    case KeyKind::rsa3072:
        return EVP_PKEY_CTX_set_rsa_keygen_bits(context, 3072);
    }
    fail("unknown key kind");
}

// An RSA key may also be used for key transport by older clients; an EC key signs only.
const char* keyUsage(KeyKind kind) {
    switch (kind) {
    case KeyKind::ecP256:
        return "critical,digitalSignature";
    case KeyKind::rsa2048:
    case KeyKind::rsa3072:
        return "critical,digitalSignature,keyEncipherment";
    }
    fail("unknown key kind");
}

PkeyPtr generateKey(KeyKind kind) {
    const PkeyContextPtr context(EVP_PKEY_CTX_new_from_name(nullptr, algorithmName(kind), nullptr));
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

void addExtensions(X509* certificate, KeyKind kind, const std::string& hostName) {
    std::string alternativeNames = "DNS:" + hostName;
    if (hostName != kLocalhost) {
        alternativeNames += std::string(",DNS:") + kLocalhost;
    }
    alternativeNames += ",IP:127.0.0.1,IP:::1";
    addExtension(certificate, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate, NID_key_usage, keyUsage(kind));
    addExtension(certificate, NID_ext_key_usage, "serverAuth");
    addExtension(certificate, NID_subject_alt_name, alternativeNames);
    addExtension(certificate, NID_subject_key_identifier, "hash");
}

X509Ptr buildCertificate(EVP_PKEY* key, KeyKind kind, int validDays, const std::string& hostName) {
    X509Ptr certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) {
        failOpenSsl("cannot start the certificate");
    }
    setRandomSerial(certificate.get());
    if (X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) == nullptr ||
        X509_time_adj_ex(X509_getm_notAfter(certificate.get()), validDays, 0, nullptr) == nullptr) {
        failOpenSsl("cannot set the certificate's validity");
    }
    if (X509_set_pubkey(certificate.get(), key) != 1) {
        failOpenSsl("cannot put the key in the certificate");
    }
    setNames(certificate.get(), hostName);
    addExtensions(certificate.get(), kind, hostName);
    if (X509_sign(certificate.get(), key, EVP_sha256()) <= 0) {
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

bool pairIsUsable(const StoredFile& key, const StoredFile& certificate, int renewDays) {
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
                        validFromNowFor(x509.get(), renewDays);
    // What made a pair unusable is the reason to replace it, not a failure to report; only
    // running out of memory on the way says nothing about the pair.
    if (ranOutOfMemory()) {
        throw std::bad_alloc();
    }
    return usable;
}

PemPair makePair(KeyKind kind, int validDays, const std::string& hostName) {
    const PkeyPtr key = generateKey(kind);
    const X509Ptr certificate = buildCertificate(key.get(), kind, validDays, hostName);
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
