// A shared library loaded at run time, named by a wide string.
//
// Loading never throws: a library that cannot be opened leaves the object unloaded, the
// caller asks isLoaded(), and the dynamic loader's reason stays pending for the next lookup.
// Symbol lookup throws osdep::PosixError (error number 0, the loader's text, file
// "qor/osdep/SharedLibrary") or returns null, as the caller chooses. An object owns its loader
// handle: copies open the library again and hold their own handle, and each handle is closed
// exactly once, by unload() or by the destructor when unloadOnDestroy is set.
//
// Names reach the dynamic loader unaltered or not at all: a name the locale's character set
// cannot represent exactly, or one holding a NUL, is never opened (the object stays
// unloaded) and never looked up.
#pragma once

#include "qor/StringBase.h"

#include <cstdint>

namespace vyn::qor::osdep {

// The platform's file name for a library: a name whose file part has no "." becomes
// "lib" + file part + ".so" in the same directory ("a//ssl" gives "a/libssl.so"). The empty
// name, a name ending in "/" and a file part with a "." anywhere come back unchanged.
[[nodiscard]] WString decorateLibraryName(const WString& name);

class SharedLibrary {
public:
    using Handle = void*;

    // Unnamed and unloaded, to be named by open(); unloadOnDestroy set.
    SharedLibrary() noexcept = default;
    // Decorates `name` and loads it at once (all symbols bound now, made globally available).
    SharedLibrary(const WString& name, bool unloadOnDestroy, bool auxiliaryFlag);
    // `name` is text of the locale's character set. Bytes that do not convert exactly leave
    // the object unnamed and unloaded.
    SharedLibrary(const String& name, bool unloadOnDestroy, bool auxiliaryFlag);
    // Same name and flags; opens the library again when `other` is loaded.
    SharedLibrary(const SharedLibrary& other);
    // Copy and swap: what this object held is unloaded afterwards if its unloadOnDestroy was
    // set.
    SharedLibrary& operator=(const SharedLibrary& other);
    virtual ~SharedLibrary();

    void swap(SharedLibrary& other) noexcept;

    // Closes the handle if there is one; 0 when there was none, otherwise the loader's
    // result. The object is unloaded afterwards in either case.
    virtual std::int32_t unload() noexcept;
    // Opens `name` when it is not empty. On a loaded object it does nothing, so the handle it
    // holds stays the one unload() closes. A failure leaves the object unloaded and the loader's
    // reason pending; a name that cannot be handed over exactly leaves it unloaded with nothing
    // pending.
    virtual void load();

    [[nodiscard]] bool isLoaded() const noexcept { return handle_ != nullptr; }
    [[nodiscard]] Handle nativeHandle() const noexcept { return handle_; }
    [[nodiscard]] const WString& name() const noexcept { return name_; }

    // Names an unnamed object (decorating `name`) and loads it; check isLoaded() afterwards.
    // Throws exception::InvalidOperation (line 761) when the object already has a name.
    void open(const WString& name);

    // The address of `symbol`. On an unloaded object: null, or osdep::PosixError (line 483) with
    // the loader's pending text. A missing symbol: null, or osdep::PosixError (line 489) with the
    // loader's text. A symbol name holding a NUL (or, in the wide form, a character the
    // locale's character set cannot represent) is not looked up: null, or
    // exception::InvalidArgument (line 489).
    [[nodiscard]] void* lookupSymbol(const String& symbol, bool returnNullOnFailure) const;
    [[nodiscard]] void* lookupSymbol(const WString& symbol, bool returnNullOnFailure) const;

private:
    WString name_;
    Handle handle_ = nullptr;
    bool unloadOnDestroy_ = true;
    bool auxiliaryFlag_ = false;
};

inline void swap(SharedLibrary& a, SharedLibrary& b) noexcept {
    a.swap(b);
}

} // namespace vyn::qor::osdep
