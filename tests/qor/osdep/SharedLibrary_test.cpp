/*
 * Loads real modules through SharedLibrary and checks names, handles and errors against the
 * platform's loader. Two helpers give the evidence: isMapped asks the loader whether a module is
 * still held, and callAnswer calls a function found through the object. Reference counts and the
 * pending error text belong to the loader, not to the object, so a test must close what it opened,
 * or a later isMapped check fails. Tests that compare error texts first bring the pending text
 * into a known state.
 */
#include "qor/osdep/SharedLibrary.h"

#include "qor/Exception.h"
#include "qor/osdep/OSException.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

// QOR_TEST_MODULE_DIR holds libanswer.so and libsecond.so (both export qorTestAnswer);
// QOR_TEST_UNRESOLVED_MODULE names a module that cannot be bound at load time.

namespace vyn::qor::osdep {
namespace {

using exception::InvalidArgument;
using exception::InvalidOperation;

// This has to stay above the two paths: within a file such objects are initialized in order, and
// both paths are built from it.
const std::string kModuleDir = QOR_TEST_MODULE_DIR;
const std::string kAnswer = kModuleDir + "/libanswer.so";
const std::string kSecond = kModuleDir + "/libsecond.so";

// Turns each char into one wchar_t without decoding, so it is right for ASCII text only.
std::wstring widen(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}
// Passing the length keeps a NUL inside the name, which the tests of refused names depend on.
WString w(const std::wstring& s) {
    return WString(s.data(), static_cast<std::uint32_t>(s.size()));
}
WString w(const std::string& s) {
    return w(widen(s));
}
String n(const std::string& s) {
    return String(s.data(), static_cast<std::uint32_t>(s.size()));
}
std::wstring text(const WString& s) {
    return std::wstring(s.data(), s.size());
}

// Whether the loader still has `path` mapped, without mapping it.
bool isMapped(const std::string& path) {
    // RTLD_NOLOAD gives a handle only for a module that is already loaded, but it still adds a
    // reference. The dlclose below takes that back; without it the probe itself would keep the
    // module mapped.
    void* probe = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (probe == nullptr) {
        return false;
    }
    ::dlclose(probe);
    return true;
}

int callAnswer(const SharedLibrary& library) {
    using Answer = int (*)();
    // With false a missing symbol throws, so the test does not go on to call a null address.
    void* address = library.lookupSymbol(String("qorTestAnswer"), false);
    Answer answer = nullptr;
    // Copies the bytes because C++ does not guarantee a cast from an object pointer to a function
    // pointer. This needs both kinds to have the same size and form, which POSIX provides for
    // dlsym.
    std::memcpy(&answer, &address, sizeof answer);
    return answer();
}

// The exception `action` throws, checked for the loader's conventions.
template <class E>
E thrownBy(const std::function<void()>& action) {
    try {
        action();
    } catch (const E& error) {
        // Returned by value, so the caller can check text and location after the handler has
        // ended. An exception of another type is not caught here and reaches the test.
        return error;
    }
    ADD_FAILURE() << "nothing thrown";
    // Reached only after the failure is recorded; it requires E to have a default constructor.
    return E();
}

// The loader reports a text but no errno value, so both codes must be 0. The line tells the cases
// apart: 483 when no module is loaded, 489 when a loaded one lacks the symbol.
void expectLoaderError(const PosixError& error, std::int32_t line, const std::string& message) {
    EXPECT_EQ(error.line(), line);
    EXPECT_STREQ(error.file(), "qor/osdep/SharedLibrary");
    EXPECT_EQ(error.osErrorCode(), 0);
    EXPECT_EQ(error.errorCode(), 0);
    EXPECT_EQ(std::string(error.what()), message);
}

// Only the part after the last slash counts. It gets "lib" and ".so" when it is not empty and has
// no dot, so "ssl" changes and "ssl.1" does not. A dot in a directory name has no effect, and a
// "lib" prefix alone does not count as decorated: "libfoo" becomes "liblibfoo.so".
TEST(DecorateLibraryNameTest, BareFileNamesBecomePlatformNames) {
    struct Case {
        const wchar_t* given;
        const wchar_t* loaded;
    };
    // When a name is decorated, a double slash before it shrinks to one after a directory, as in
    // "a//ssl", but stays double at the root, as in "//ssl".
    const Case cases[] = {
        {L"ssl", L"libssl.so"},
        {L"/opt/x/ssl", L"/opt/x/libssl.so"},
        {L"/ssl", L"/libssl.so"},
        {L"a//ssl", L"a/libssl.so"},
        {L"//ssl", L"//libssl.so"},
        {L"libvynsslinit.so.13", L"libvynsslinit.so.13"},
        {L"x.so", L"x.so"},
        {L"ssl.1", L"ssl.1"},
        {L".", L"."},
        {L"libfoo", L"liblibfoo.so"},
        {L"dir.d/ssl", L"dir.d/libssl.so"},
        {L"dir/", L"dir/"},
        {L"/", L"/"},
        {L"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(c.given)));
        EXPECT_EQ(text(decorateLibraryName(WString(c.given))), c.loaded);
    }
}

TEST(SharedLibraryTest, LoadsDecoratedAndUndecoratedNames) {
    struct Case {
        std::string given;
        std::string loaded;
    };
    // The last case shows that name() returns the name as loaded, with one slash, and not the name
    // as given.
    const Case cases[] = {
        {kModuleDir + "/answer", kAnswer},
        {kAnswer, kAnswer},
        {kModuleDir + "//second", kSecond},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        // The second argument makes the object unload its module when destroyed. Both objects end
        // with each round, which the isMapped checks after the loop rely on.
        const SharedLibrary wide(w(c.given), true, false);
        const SharedLibrary narrow(n(c.given), true, true);
        for (const SharedLibrary* library : {&wide, &narrow}) {
            ASSERT_TRUE(library->isLoaded());
            EXPECT_NE(library->nativeHandle(), nullptr);
            EXPECT_EQ(text(library->name()), widen(c.loaded));
            EXPECT_EQ(callAnswer(*library), 42);
            EXPECT_NE(library->lookupSymbol(WString(L"qorTestAnswer"), false), nullptr);
        }
    }
    EXPECT_FALSE(isMapped(kAnswer));
    EXPECT_FALSE(isMapped(kSecond));
}

class SharedLibraryFileTest : public qor::testing::TemporaryDirectoryTest {};

// A failed load leaves the loader's reason pending; the first lookup that throws reports it,
// and a lookup that returns null does not consume it.
TEST_F(SharedLibraryFileTest, FailedLoadsReportTheLoadersReason) {
    const std::string textFile = (root_ / "libnotes.so").string();
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the loader reads it.
    std::ofstream(textFile) << "not a library\n";
    const std::string cases[] = {
        (root_ / "libmissing.so").string(),
        textFile,
        QOR_TEST_UNRESOLVED_MODULE,
    };
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        // Fails in the same way directly, so the expected text comes from the loader itself and
        // not from a literal that would differ between systems.
        ASSERT_EQ(::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr);
        // Reading the text also clears it. The reason reported further down must therefore come
        // from the object's own attempt to load.
        const std::string reason = ::dlerror();
        ASSERT_FALSE(reason.empty());

        // A failed load does not throw: the object exists, has no handle, and its lookups report
        // the failure.
        const SharedLibrary library(w(path), true, false);
        EXPECT_FALSE(library.isLoaded());
        EXPECT_EQ(library.nativeHandle(), nullptr);
        EXPECT_EQ(library.lookupSymbol(String("qorTestAnswer"), true), nullptr);
        expectLoaderError(
            thrownBy<PosixError>([&] { (void)library.lookupSymbol(WString(L"x"), false); }), 483,
            reason);
    }
}

TEST(SharedLibraryTest, MissingSymbolCarriesTheLoadersText) {
    const SharedLibrary library(w(kAnswer), true, false);
    ASSERT_TRUE(library.isLoaded());
    // As a reference, the same lookup is made directly. The dlerror call then clears its text, so
    // the errors checked below belong to the object's own lookups.
    ASSERT_EQ(::dlsym(library.nativeHandle(), "qorTestAbsent"), nullptr);
    const std::string reason = ::dlerror();
    ASSERT_FALSE(reason.empty());

    // With true, a missing symbol gives null instead of an exception, for wide and narrow names
    // alike.
    EXPECT_EQ(library.lookupSymbol(WString(L"qorTestAbsent"), true), nullptr);
    EXPECT_EQ(library.lookupSymbol(String("qorTestAbsent"), true), nullptr);
    expectLoaderError(
        thrownBy<PosixError>([&] { (void)library.lookupSymbol(WString(L"qorTestAbsent"), false); }),
        489, reason);
    expectLoaderError(
        thrownBy<PosixError>([&] { (void)library.lookupSymbol(String("qorTestAbsent"), false); }),
        489, reason);
}

TEST(SharedLibraryTest, UnnamedObjectIsOpenedOnce) {
    SharedLibrary library;
    EXPECT_FALSE(library.isLoaded());
    // Unloading an object that holds nothing counts as success, so callers need not ask isLoaded
    // first.
    EXPECT_EQ(library.unload(), 0);
    // Discards any text left by earlier calls, which the lookup below could otherwise report in
    // place of the empty one expected.
    static_cast<void>(::dlerror());
    expectLoaderError(
        thrownBy<PosixError>([&] { (void)library.lookupSymbol(String("qorTestAnswer"), false); }),
        483, "");

    // open() on an unnamed object decorates the name, keeps it and loads the module in one step.
    library.open(w(kModuleDir + "/answer"));
    ASSERT_TRUE(library.isLoaded());
    EXPECT_EQ(text(library.name()), widen(kAnswer));
    EXPECT_EQ(callAnswer(library), 42);

    // The name alone blocks a second open(). The refusal comes before the loader is asked, so the
    // first module stays loaded under its name and the second is never mapped.
    const auto refused = thrownBy<InvalidOperation>([&] { library.open(w(kSecond)); });
    EXPECT_EQ(refused.line(), 761);
    EXPECT_STREQ(refused.file(), "qor/osdep/SharedLibrary");
    EXPECT_EQ(text(library.name()), widen(kAnswer));
    EXPECT_FALSE(isMapped(kSecond));

    EXPECT_EQ(library.unload(), 0);
    EXPECT_FALSE(library.isLoaded());
    EXPECT_EQ(library.unload(), 0);
    EXPECT_FALSE(isMapped(kAnswer));
    // Still named: the object cannot be given another name after unloading either.
    EXPECT_THROW(library.open(w(kSecond)), InvalidOperation);
}

// A second load() that opened the module again would leave a reference no unload() closes.
TEST(SharedLibraryTest, LoadOnALoadedObjectKeepsItsOneHandle) {
    SharedLibrary library(w(kAnswer), false, false);
    ASSERT_TRUE(library.isLoaded());
    const SharedLibrary::Handle handle = library.nativeHandle();
    library.load();
    library.load();
    // The loader returns the same handle for a module that is already open, so equal handles do
    // not prove that load() did nothing. The proof is below, where a single unload() leaves the
    // module unmapped.
    EXPECT_EQ(library.nativeHandle(), handle);
    EXPECT_EQ(callAnswer(library), 42);
    EXPECT_EQ(library.unload(), 0);
    EXPECT_FALSE(library.isLoaded());
    EXPECT_FALSE(isMapped(kAnswer));

    // Unloaded, the same object loads again.
    library.load();
    ASSERT_TRUE(library.isLoaded());
    EXPECT_EQ(library.unload(), 0);
    EXPECT_FALSE(isMapped(kAnswer));
}

TEST(SharedLibraryTest, DestructorUnloadsOnlyWhenAsked) {
    {
        const SharedLibrary library(w(kAnswer), true, false);
        ASSERT_TRUE(isMapped(kAnswer));
    }
    EXPECT_FALSE(isMapped(kAnswer));

    { const SharedLibrary library(w(kAnswer), false, false); }
    // The object is gone but its reference remains, because it was created with false as its
    // second argument.
    ASSERT_TRUE(isMapped(kAnswer));
    // Release the reference the object left behind, so later tests start clean.
    void* leftover = ::dlopen(kAnswer.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ::dlclose(leftover);
    ::dlclose(leftover);
    // Two references were open, the one left behind and the one dlopen just added, so it takes
    // both dlclose calls to unmap the module.
    EXPECT_FALSE(isMapped(kAnswer));
}

TEST(SharedLibraryTest, CopiesHoldTheirOwnHandles) {
    auto original = std::make_unique<SharedLibrary>(w(kAnswer), true, true);
    const SharedLibrary copy(*original);
    ASSERT_TRUE(copy.isLoaded());
    EXPECT_EQ(text(copy.name()), widen(kAnswer));
    // With the original gone, only a reference of the copy's own can keep the module mapped.
    original.reset();
    ASSERT_TRUE(isMapped(kAnswer));
    EXPECT_EQ(callAnswer(copy), 42);

    const SharedLibrary unloadedCopy{SharedLibrary(w(kModuleDir + "/libnone.so"), true, false)};
    EXPECT_FALSE(unloadedCopy.isLoaded());
}

TEST(SharedLibraryTest, AssignmentReleasesWhatWasHeld) {
    // The source is loaded first: both modules are global and define the same names, and
    // the loader keeps a module that a later one bound a symbol to mapped with it.
    auto source = std::make_unique<SharedLibrary>(w(kAnswer), true, false);
    SharedLibrary target(w(kSecond), true, false);
    // Assignment closes libsecond.so and takes over the name as well, although open() would refuse
    // to rename the object. The target gets its own reference, since the source is destroyed next.
    target = *source;
    EXPECT_FALSE(isMapped(kSecond));
    source.reset();
    ASSERT_TRUE(target.isLoaded());
    EXPECT_EQ(text(target.name()), widen(kAnswer));
    EXPECT_EQ(callAnswer(target), 42);
    // Self-assignment must keep the module. Code that closed the old handle before taking the new
    // one could unmap it here.
    const SharedLibrary& same = target;
    target = same;
    EXPECT_EQ(callAnswer(target), 42);
    EXPECT_EQ(target.unload(), 0);
    EXPECT_FALSE(isMapped(kAnswer));
}

TEST(SharedLibraryTest, SwapExchangesEverything) {
    SharedLibrary a(w(kAnswer), true, false);
    SharedLibrary b(w(kSecond), false, true);
    void* const handleA = a.nativeHandle();
    void* const handleB = b.nativeHandle();
    // Handles, names and unload flags change places without reopening anything, so the handles
    // saved above must turn up in the other object. Afterwards b has the flag that unloads
    // libanswer.so when the test ends.
    swap(a, b);
    EXPECT_EQ(a.nativeHandle(), handleB);
    EXPECT_EQ(b.nativeHandle(), handleA);
    EXPECT_EQ(text(a.name()), widen(kSecond));
    EXPECT_EQ(text(b.name()), widen(kAnswer));
    // a now carries b's "keep loaded" flag; unload explicitly to leave nothing behind.
    EXPECT_EQ(a.unload(), 0);
}

// The test process runs in the "C" locale, so U+00E9 has no narrow form. A lenient
// conversion would make it "?", and an embedded NUL would cut the name short; both decoys
// exist, so a name that reached the loader altered would load.
TEST_F(SharedLibraryFileTest, NamesThatWouldReachTheLoaderAlteredAreRefused) {
    std::filesystem::create_symlink(kAnswer, root_ / "lib?.so");
    std::filesystem::create_symlink(kAnswer, root_ / "libdecoy.so");
    const std::wstring dir = widen(root_.string());
    // Shows that the decoy loads under its exact name; otherwise the refusals below could pass
    // merely because the link does not work. The temporary unloads it again at the end of the
    // statement.
    ASSERT_TRUE(SharedLibrary(w(dir + L"/lib?.so"), true, false).isLoaded());

    std::wstring withNul = dir + L"/libdecoy.so";
    // Added as a single character because appending a literal stops at its first NUL.
    withNul.push_back(L'\0');
    withNul += L"x.so";
    const WString wideNames[] = {w(dir + L"/lib\u00e9.so"), w(withNul)};
    for (const WString& name : wideNames) {
        SCOPED_TRACE(::testing::PrintToString(text(name)));
        // Leaves an unrelated error text pending on purpose. The refused load has to discard it,
        // because the lookup below expects an empty text.
        static_cast<void>(::dlopen("/nonexistent/libstale.so", RTLD_NOW));
        const SharedLibrary library(name, true, false);
        EXPECT_FALSE(library.isLoaded());
        // No earlier, unrelated loader text stands in for the refusal.
        expectLoaderError(
            thrownBy<PosixError>([&] { (void)library.lookupSymbol(String("x"), false); }), 483, "");
        // The same names are refused through open() too, again without an exception.
        SharedLibrary opened;
        opened.open(name);
        EXPECT_FALSE(opened.isLoaded());
    }

    std::string narrowNul = root_.string() + "/libdecoy.so";
    narrowNul.push_back('\0');
    const std::string narrowNames[] = {root_.string() + "/lib\xe9.so", narrowNul};
    for (const std::string& name : narrowNames) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(SharedLibrary(n(name), true, false).isLoaded());
    }
    // Both links lead to libanswer.so, so this shows that no attempt left a reference to it.
    EXPECT_FALSE(isMapped(kAnswer));
}

TEST(SharedLibraryTest, SymbolNamesThatWouldReachTheLoaderAlteredAreRefused) {
    const SharedLibrary library(w(kAnswer), true, false);
    ASSERT_TRUE(library.isLoaded());
    // The length is 13 letters, the NUL and the 'x', 15 in all. Cut at the NUL, the name would be
    // that of a symbol the module does export, so a lookup that shortened it would succeed.
    const std::wstring wideNul(L"qorTestAnswer\0x", 15);
    const WString wideNames[] = {WString(L"qorTestAnsw\u00e9r"), w(wideNul)};
    for (const WString& name : wideNames) {
        SCOPED_TRACE(::testing::PrintToString(text(name)));
        EXPECT_EQ(library.lookupSymbol(name, true), nullptr);
        // The name itself is at fault and the loader has no text for it, so the type is
        // InvalidArgument and not PosixError, though the line is the one used for a missing
        // symbol.
        const auto refused =
            thrownBy<InvalidArgument>([&] { (void)library.lookupSymbol(name, false); });
        EXPECT_EQ(refused.line(), 489);
        EXPECT_STREQ(refused.file(), "qor/osdep/SharedLibrary");
    }
    const String narrowNul("qorTestAnswer\0x", 15);
    EXPECT_EQ(library.lookupSymbol(narrowNul, true), nullptr);
    EXPECT_THROW((void)library.lookupSymbol(narrowNul, false), InvalidArgument);
}

} // namespace
} // namespace vyn::qor::osdep
