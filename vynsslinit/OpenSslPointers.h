// Owning pointers for the OpenSSL objects this component uses, each released with its own
// free function.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace vyn::sslinit {

template <auto freeFunction>
struct OpenSslFree {
    template <typename T>
    void operator()(T* object) const noexcept {
        freeFunction(object);
    }
};

template <typename T, auto freeFunction>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree<freeFunction>>;

using PkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyContextPtr = OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using X509Ptr = OpenSslPtr<X509, X509_free>;
using NamePtr = OpenSslPtr<X509_NAME, X509_NAME_free>;
using ExtensionPtr = OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free>;
using BignumPtr = OpenSslPtr<BIGNUM, BN_free>;
using IntegerPtr = OpenSslPtr<ASN1_INTEGER, ASN1_INTEGER_free>;

} // namespace vyn::sslinit
