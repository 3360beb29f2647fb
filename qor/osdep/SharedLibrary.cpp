// Wraps dlopen, dlsym, dlerror and dlclose. Opening reports failure by leaving the handle
// null, with the loader's text left pending for dlerror; lookups throw PosixError built from
// that text with error number 0, or return null. The only handle an object holds is closed by
// unload(), which forgets it before returning, so no path can close it twice.
#include "qor/osdep/SharedLibrary.h"

#include "qor/Exception.h"
#include "qor/osdep/LocaleNames.h"
#include "qor/osdep/OSException.h"
#include "qor/osdep/path.h"

#include <dlfcn.h>

#include <algorithm>
#include <utility>

namespace vyn::qor::osdep {

namespace {

constexpr char kFile[] = "qor/osdep/SharedLibrary";
constexpr std::int32_t kLineNotLoaded = 483;
constexpr std::int32_t kLineSymbolNotFound = 489;
constexpr std::int32_t kLineAlreadyNamed = 761;

// Reads (and so clears) the loader's pending text; none is the empty text.
[[nodiscard]] String takeLoaderError() {
    const char* text = ::dlerror();
    return String(text);
}

[[noreturn]] void throwLoaderError(std::int32_t line) {
    exception::throwAt(PosixError(takeLoaderError(), 0), line, kFile);
}

[[nodiscard]] void* failLookup(bool returnNullOnFailure, std::int32_t line) {
    if (!returnNullOnFailure) {
        throwLoaderError(line);
    }
    return nullptr;
}

// A name that would reach the loader altered is refused before the loader sees it; there is
// no loader text for it, so it is reported as the caller's error.
[[nodiscard]] void* refuseSymbol(bool returnNullOnFailure) {
    if (!returnNullOnFailure) {
        exception::throwAt(exception::InvalidArgument(), kLineSymbolNotFound, kFile);
    }
    return nullptr;
}

[[nodiscard]] WString wideName(const String& name) {
    WString wide;
    // An inexact name stays empty, which load() never opens.
    static_cast<void>(detail::fromSystemName(name, wide));
    return wide;
}

} // namespace

WString decorateLibraryName(const WString& name) {
    const WString file = filePart(name);
    if (file.size() == 0 || std::find(file.begin(), file.end(), L'.') != file.end()) {
        return name;
    }
    WString decorated(L"lib");
    decorated.append(file).append(L".so");
    const WString directory = directoryPart(name);
    return directory.size() == 0 ? decorated : joinPath(directory, decorated);
}

SharedLibrary::SharedLibrary(const WString& name, bool unloadOnDestroy, bool auxiliaryFlag)
    : name_(decorateLibraryName(name)), unloadOnDestroy_(unloadOnDestroy),
      auxiliaryFlag_(auxiliaryFlag) {
    load();
}

SharedLibrary::SharedLibrary(const String& name, bool unloadOnDestroy, bool auxiliaryFlag)
    : SharedLibrary(wideName(name), unloadOnDestroy, auxiliaryFlag) {}

SharedLibrary::SharedLibrary(const SharedLibrary& other)
    : name_(other.name_), unloadOnDestroy_(other.unloadOnDestroy_),
      auxiliaryFlag_(other.auxiliaryFlag_) {
    if (other.isLoaded()) {
        load();
    }
}

SharedLibrary& SharedLibrary::operator=(const SharedLibrary& other) {
    SharedLibrary copy(other);
    swap(copy);
    return *this;
}

// Calls through the class's own unload, not a derived one: a derived part is already gone.
SharedLibrary::~SharedLibrary() {
    if (unloadOnDestroy_) {
        static_cast<void>(SharedLibrary::unload());
    }
}

void SharedLibrary::swap(SharedLibrary& other) noexcept {
    name_.swap(other.name_);
    std::swap(handle_, other.handle_);
    std::swap(unloadOnDestroy_, other.unloadOnDestroy_);
    std::swap(auxiliaryFlag_, other.auxiliaryFlag_);
}

std::int32_t SharedLibrary::unload() noexcept {
    if (handle_ == nullptr) {
        return 0;
    }
    const Handle closing = std::exchange(handle_, nullptr);
    return ::dlclose(closing);
}

void SharedLibrary::load() {
    if (isLoaded() || name_.size() == 0) {
        return;
    }
    String narrow;
    if (!detail::toSystemName(name_, narrow)) {
        // Nothing was asked of the loader, so no earlier, unrelated reason may stand in for
        // this failure.
        static_cast<void>(::dlerror());
        return;
    }
    handle_ = ::dlopen(narrow.data(), RTLD_NOW | RTLD_GLOBAL);
}

void SharedLibrary::open(const WString& name) {
    if (name_.size() != 0) {
        exception::throwAt(exception::InvalidOperation(), kLineAlreadyNamed, kFile);
    }
    name_ = decorateLibraryName(name);
    load();
}

void* SharedLibrary::lookupSymbol(const String& symbol, bool returnNullOnFailure) const {
    if (handle_ == nullptr) {
        return failLookup(returnNullOnFailure, kLineNotLoaded);
    }
    if (symbol.hasEmbeddedNul()) {
        return refuseSymbol(returnNullOnFailure);
    }
    // Clear what is pending so that the text read after a null result is this lookup's.
    static_cast<void>(::dlerror());
    void* address = ::dlsym(handle_, symbol.data());
    return address != nullptr ? address : failLookup(returnNullOnFailure, kLineSymbolNotFound);
}

void* SharedLibrary::lookupSymbol(const WString& symbol, bool returnNullOnFailure) const {
    if (handle_ == nullptr) {
        return failLookup(returnNullOnFailure, kLineNotLoaded);
    }
    String narrow;
    if (!detail::toSystemName(symbol, narrow)) {
        return refuseSymbol(returnNullOnFailure);
    }
    return lookupSymbol(narrow, returnNullOnFailure);
}

} // namespace vyn::qor::osdep
