// The least a pelrin run can cost, for bench/tool_startup.sh: a C++ process that starts and
// ends (its standard streams set up and torn down as in the tool); with the argument "crypto"
// one that also loads libcrypto the way the tool's SSL initialisation library comes in (at
// run time, every symbol bound at once) and has OpenSSL read the system's configuration file,
// as every program on OpenSSL does before its first real call; with "certificate <file>" one
// that then also reads that PEM certificate, which sets up OpenSSL's decoders on the way.
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <iostream>

namespace {

constexpr char kCryptoLibrary[] = "libcrypto.so.3";

// The function `name` of `library` as a pointer of type Function, or null.
template <class Function>
Function resolve(void* library, const char* name) {
    void* address = ::dlsym(library, name);
    Function function = nullptr;
    static_assert(sizeof function == sizeof address);
    std::memcpy(&function, &address, sizeof function);
    return function;
}

int fail(const char* what) {
    std::cerr << "process_floor: " << what << "\n";
    return 1;
}

int readCertificate(void* library, const char* path) {
    const auto newFile = resolve<BIO* (*)(const char*, const char*)>(library, "BIO_new_file");
    const auto read =
        resolve<X509* (*)(BIO*, X509**, pem_password_cb*, void*)>(library, "PEM_read_bio_X509");
    const auto freeCertificate = resolve<void (*)(X509*)>(library, "X509_free");
    const auto freeBio = resolve<int (*)(BIO*)>(library, "BIO_free");
    if (newFile == nullptr || read == nullptr || freeCertificate == nullptr || freeBio == nullptr) {
        return fail("libcrypto lacks a function");
    }
    BIO* file = newFile(path, "r");
    X509* certificate = file == nullptr ? nullptr : read(file, nullptr, nullptr, nullptr);
    const bool wasRead = certificate != nullptr;
    freeCertificate(certificate);
    freeBio(file);
    return wasRead ? 0 : fail("the certificate could not be read");
}

int loadCrypto(const char* certificate) {
    void* library = ::dlopen(kCryptoLibrary, RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr) {
        return fail(::dlerror());
    }
    const auto init = resolve<int (*)(std::uint64_t, const OPENSSL_INIT_SETTINGS*)>(
        library, "OPENSSL_init_crypto");
    if (init == nullptr || init(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) {
        return fail("OpenSSL did not start");
    }
    return certificate == nullptr ? 0 : readCertificate(library, certificate);
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "crypto") == 0) {
        return loadCrypto(nullptr);
    }
    if (argc > 2 && std::strcmp(argv[1], "certificate") == 0) {
        return loadCrypto(argv[2]);
    }
    return 0;
}
