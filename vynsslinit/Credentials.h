// The key and the certificate themselves, all made and judged by OpenSSL: whether a stored
// pair may stay, and a new pair for this host when it may not.
//
// Key material never leaves OpenSSL's own memory except as the PEM text of a new key, which
// is held in OpenSSL's secure-memory buffer and cleansed when it is released; no text this
// file produces for a failure contains any of it.
#pragma once

#include "vynsslinit/Clock.h"
#include "vynsslinit/KeyKind.h"
#include "vynsslinit/OpenSslPointers.h"

#include <openssl/bio.h>

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <utility>

namespace vyn::sslinit {

// Sets up OpenSSL's process-wide state (its default library context, its configuration)
// before anything else uses it: a failure there, such as memory running out, is reported
// here and nothing of the run goes ahead on a half-made state. Throws Failure.
void startOpenSsl();

// A stored file open for reading, its status, and its name for the reports.
struct StoredFile {
    int fd;
    const struct stat& status;
    const std::string& path;
};

// No real PEM key or certificate comes near this; a larger file is not even read.
inline constexpr off_t kMostStoredBytes = 64 * 1024;

// What a stored pair must be to stay: what a new pair would be now.
struct PairExpectations {
    const KeyKind& kind;
    const std::string& hostName;
    int renewDays;
    Clock clock;
};

// True when the private key read from `key` and the certificate read from `certificate`
// (both PEM, read to the end from the descriptors' current positions) parse, the certificate
// holds the key's public half, and the pair is what makePair would make now and what the
// system's TLS stack will load:
// - neither file is larger than kMostStoredBytes (a larger one is not read);
// - the key is private to the account: neither group nor others may read it, and it is the
//   account's own (a key someone else could read may have been copied);
// - the key is of `expected.kind` and the certificate names the host and the local addresses
//   exactly as makePair does;
// - the key's strength and the certificate's signature reach the security level of the
//   OpenSSL this library runs with, as that OpenSSL's TLS side judges them;
// - the certificate is valid at the clock's reference time and stays valid for at least
//   `renewDays` days after it. While the clock is behind, a start after the clock proves the
//   clock wrong, not the pair, and is no reason to replace it.
// A key protected by a passphrase counts as unusable; nothing ever prompts for one. A file
// that cannot be read to its end is no judgement on the pair: that throws Failure naming the
// file, OpenSSL failing to set up the TLS server that judges the pair throws Failure, and
// OpenSSL running out of memory throws std::bad_alloc; every way of being unusable gives
// false.
[[nodiscard]] bool pairIsUsable(const StoredFile& key, const StoredFile& certificate,
                                const PairExpectations& expected);

using BioPtr = OpenSslPtr<BIO, BIO_free>;

// A view of bytes owned by someone else.
struct ByteRange {
    const void* data;
    std::size_t size;
};

// A new private key (unencrypted PKCS#8) and its self-signed certificate, both PEM.
class PemPair {
public:
    PemPair(BioPtr key, BioPtr certificate) noexcept
        : key_(std::move(key)), certificate_(std::move(certificate)),
          keyBytes_(bytesOf(key_.get())), certificateBytes_(bytesOf(certificate_.get())) {}

    // Empty when the text could not be had.
    [[nodiscard]] ByteRange key() const noexcept { return keyBytes_; }
    [[nodiscard]] ByteRange certificate() const noexcept { return certificateBytes_; }

private:
    static ByteRange bytesOf(BIO* bio) noexcept;

    BioPtr key_;
    BioPtr certificate_;
    ByteRange keyBytes_;
    ByteRange certificateBytes_;
};

// Makes a new key of `kind` and an X.509 v3 certificate for it: subject and issuer CN
// `hostName`; subjectAltName `hostName`, "localhost", 127.0.0.1 and ::1; a random positive
// 128-bit serial; valid for `validDays` days from now, or, while the clock is behind, from a
// little before its floor, so that the pair is valid once the clock is right; signed with the
// kind's digest; CA:FALSE and serverAuth. The new pair is judged as pairIsUsable judges a
// stored one's strength: when the system's TLS security level refuses it (an rsa-2048 key at
// level 3), it throws Failure naming the kind and the level, so nothing is staged. Throws
// Failure with OpenSSL's reason when a step fails.
[[nodiscard]] PemPair makePair(const KeyKind& kind, int validDays, const std::string& hostName,
                               const Clock& clock);

// This machine's host name when it is a usable DNS name (letters, digits, '-' and '.', at
// most 63 characters, as a certificate's common name allows), otherwise "localhost".
[[nodiscard]] std::string certificateHostName();

} // namespace vyn::sslinit
