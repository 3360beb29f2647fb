// OpenSSL behind Credentials.h. Every OpenSSL object is owned by one of the pointers of
// OpenSslPointers.h, and the thread's error queue is emptied after each failure so that a later
// report names its own cause.
#include "vynsslinit/Credentials.h"

#include "vynsslinit/Failure.h"

#include <openssl/bn.h>
#include <openssl/buffer.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>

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

// The rest of the file, read in blocks into memory that OpenSSL owns (`method` is
// BIO_s_secmem() for a key, whose copy is then cleansed when it is released). PEM is parsed
// line by line, and through a descriptor BIO every line costs one read call per byte. Null
// when the file cannot be read or memory runs out, which leaves the pair unusable as a parse
// failure would.
BioPtr readRest(int fd, const BIO_METHOD* method) {
    BioPtr bio(BIO_new(method));
    std::array<unsigned char, 4096> block{};
    while (bio) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got == 0) {
            break;
        }
        if (got < 0 ? errno != EINTR
                    : BIO_write(bio.get(), block.data(), static_cast<int>(got)) != got) {
            bio.reset();
        }
    }
    OPENSSL_cleanse(block.data(), block.size());
    return bio;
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
PkeyPtr readKey(int fd, const char* type) {
    const BioPtr bio = readRest(fd, BIO_s_secmem());
    if (!bio) {
        return nullptr;
    }
    BUF_MEM* text = nullptr;
    BIO_get_mem_ptr(bio.get(), &text);
    if (type != nullptr && text != nullptr && text->length <= INT_MAX) {
        if (PkeyPtr key = decodeKeyOfType(*text, type)) {
            return key;
        }
    }
    return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, nullptr));
}

X509Ptr readCertificate(int fd) {
    const BioPtr bio = readRest(fd, BIO_s_mem());
    if (!bio) {
        return nullptr;
    }
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, refusePassphrase, nullptr));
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

PkeyPtr generateKey(KeyKind kind) {
    const bool ec = kind == KeyKind::ecP256;
    const PkeyContextPtr context(EVP_PKEY_CTX_new_from_name(nullptr, ec ? "EC" : "RSA", nullptr));
    if (!context || EVP_PKEY_keygen_init(context.get()) <= 0) {
        failOpenSsl("cannot start making the key");
    }
    const int configured = ec ? EVP_PKEY_CTX_set_group_name(context.get(), "P-256")
                              : EVP_PKEY_CTX_set_rsa_keygen_bits(
                                    context.get(), kind == KeyKind::rsa2048 ? 2048 : 3072);
    if (configured <= 0) {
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
    // An RSA key may also be used for key transport by older clients; an EC key signs only.
    const char* usage = kind == KeyKind::ecP256 ? "critical,digitalSignature"
                                                : "critical,digitalSignature,keyEncipherment";
    addExtension(certificate, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate, NID_key_usage, usage);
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

bool isDnsName(const std::string& name) {
    if (name.empty() || name.size() > kMostCommonNameLength || name.front() == '.' ||
        name.front() == '-') {
        return false;
    }
    for (const char c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '.') {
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

bool pairIsUsable(int keyFd, int certFd, int renewDays) {
    // The certificate first: its key type narrows the reading of the key, and without a
    // certificate the key need not be read at all.
    const X509Ptr certificate = readCertificate(certFd);
    const EVP_PKEY* publicKey = certificate ? X509_get0_pubkey(certificate.get()) : nullptr;
    const PkeyPtr key =
        certificate
            ? readKey(keyFd, publicKey != nullptr ? EVP_PKEY_get0_type_name(publicKey) : nullptr)
            : nullptr;
    const bool usable = key && certificate && keyIsConsistent(key.get()) &&
                        EVP_PKEY_eq(X509_get0_pubkey(certificate.get()), key.get()) == 1 &&
                        validFromNowFor(certificate.get(), renewDays);
    // What made a pair unusable is the reason to replace it, not a failure to report.
    ERR_clear_error();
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
    return PemPair(std::move(keyText), std::move(certificateText));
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
