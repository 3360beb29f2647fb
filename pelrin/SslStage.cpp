#include "pelrin/SslStage.h"

#include "qor/StringBase.h"
#include "qor/osdep/SharedLibrary.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace vyn::pelrin {

namespace {

constexpr char kLibraryName[] = "libvynsslinit.so.13";
constexpr wchar_t kInitName[] = L"VYNSSLINIT_Init";
constexpr wchar_t kUninitName[] = L"VYNSSLINIT_Uninit";

using InitEntry = std::int32_t (*)();
using UninitEntry = void (*)();

template <class Function>
[[nodiscard]] Function entryPoint(const qor::osdep::SharedLibrary& library, const wchar_t* name) {
    void* address = library.lookupSymbol(qor::WString(name), false);
    Function function = nullptr;
    // The loader hands out object pointers; copying the bits is the portable conversion.
    static_assert(sizeof function == sizeof address);
    std::memcpy(&function, &address, sizeof function);
    return function;
}

// Calls an entry point while its library is still loaded. Whatever it throws is replaced
// here, while the code that defines the exception (its what(), destructor and type
// information) is still mapped, by an object owned by the tool.
template <class Function>
auto callContained(Function function) {
    try {
        return function();
    } catch (const std::exception& error) {
        throw std::runtime_error(error.what());
    } catch (...) {
        throw ForeignLibraryException{};
    }
}

} // namespace

void runSslStage() {
    const qor::osdep::SharedLibrary library(qor::WString(kLibraryName), true, false);
    if (!library.isLoaded()) {
        throw std::runtime_error("Failed to load VYN SSL Init");
    }
    const auto init = entryPoint<InitEntry>(library, kInitName);
    const auto uninit = entryPoint<UninitEntry>(library, kUninitName);
    if (callContained(init) == 0) {
        throw std::runtime_error("Failed to initialize VYN SSL");
    }
    callContained(uninit);
}

} // namespace vyn::pelrin
