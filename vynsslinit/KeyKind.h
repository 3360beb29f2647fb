// The kinds of key the initialiser makes, in one table: each row is all there is to know
// about a kind, from its setting's name to the digest its certificate is signed with, so a
// new kind is one new row.
#pragma once

#include <cstddef>

namespace vyn::sslinit {

struct KeyKind {
    // The value of VYNSSLINIT_KEY that chooses it.
    const char* name;
    // OpenSSL's name of the key's algorithm.
    const char* algorithm;
    // The elliptic curve as OpenSSL names it; null for a key without one.
    const char* group;
    // The RSA modulus in bits; 0 for a key without one.
    int rsaBits;
    // The certificate's keyUsage extension.
    const char* keyUsage;
    // OpenSSL's name of the digest the certificate is signed with; null for an algorithm that
    // signs the message itself, with no separate digest (Ed25519 would be one).
    const char* digest;
};

// An RSA key may also be used for key transport by older clients; an EC key signs only.
inline constexpr KeyKind kKeyKinds[] = {
    {"ec-p256", "EC", "prime256v1", 0, "critical,digitalSignature", "SHA256"},
    {"rsa-2048", "RSA", nullptr, 2048, "critical,digitalSignature,keyEncipherment", "SHA256"},
    {"rsa-3072", "RSA", nullptr, 3072, "critical,digitalSignature,keyEncipherment", "SHA256"},
};

// The kind a new pair gets when VYNSSLINIT_KEY is not set.
inline constexpr const KeyKind& kDefaultKeyKind = kKeyKinds[0];

} // namespace vyn::sslinit
