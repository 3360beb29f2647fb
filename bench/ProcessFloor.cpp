// The least a pelrin run can cost, for bench/tool_startup.sh: a C++ process that starts and
// ends (its standard streams set up and torn down as in the tool), and with the argument
// "crypto" one that also loads libcrypto the way the tool's SSL initialisation library comes
// in (at run time, every symbol bound at once) and has OpenSSL read the system's
// configuration file, which every program on OpenSSL does before its first real call.
#include <openssl/crypto.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <iostream>

namespace {

constexpr char kCryptoLibrary[] = "libcrypto.so.3";

int loadCrypto() {
    void* library = ::dlopen(kCryptoLibrary, RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr) {
        std::cerr << "process_floor: " << ::dlerror() << "\n";
        return 1;
    }
    using Init = int (*)(std::uint64_t, const OPENSSL_INIT_SETTINGS*);
    void* address = ::dlsym(library, "OPENSSL_init_crypto");
    Init init = nullptr;
    static_assert(sizeof init == sizeof address);
    std::memcpy(&init, &address, sizeof init);
    if (init == nullptr || init(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) {
        std::cerr << "process_floor: OpenSSL did not start\n";
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "crypto") == 0) {
        return loadCrypto();
    }
    return 0;
}
