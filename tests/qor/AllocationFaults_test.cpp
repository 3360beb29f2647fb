// Every public operation that allocates, run with each of its allocations failing in turn:
// only std::bad_alloc (or the operation's own specified error) may escape, nothing may leak
// (the asan preset's leak checker sees to that), and the objects are as before where the
// operation promises the strong guarantee, otherwise still valid and destructible.
#include "qor/StringBase.h"
#include "qor/Utf8ToWide.h"
#include "qor/WideToUtf8.h"
#include "qor/osdep/IConv.h"
#include "qor/osdep/LocaleNames.h"
#include "qor/osdep/SharedLibrary.h"
#include "qor/osdep/path.h"
#include "tests/qor/StringTestSupport.h"
#include "tests/support/AllocationFaults.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vyn::qor::testing {
namespace {

using osdep::SharedLibrary;

// Long enough that every operation below needs a new block.
constexpr char kLongText[] = "a text long enough to need a block of its own, twice over";

// The elements and the capacity: what the strong guarantee keeps.
template <class S>
std::string describe(const S& s) {
    std::string text = std::to_string(s.capacity()) + ":";
    for (std::uint32_t i = 0; i < s.size(); ++i) {
        text += std::to_string(static_cast<std::uint32_t>(s.data()[i])) + ",";
    }
    return text;
}
template <class S>
std::string describe(const std::optional<S>& s) {
    return s ? describe(*s) : "none";
}
template <class E>
std::string describeArray(const std::unique_ptr<E[]>& array) {
    return array ? "array" : "none";
}

template <class S>
std::string kindName() {
    return KindNames::GetName<S>(0);
}

// Building, copying, assigning, appending, reserving and concatenating a string of kind S.
template <class S>
void addStringCases(std::vector<FaultCase>& cases) {
    using Maybe = std::optional<S>;
    const std::string kind = kindName<S>();
    auto none = [] { return Maybe{}; };
    auto shortString = [] { return make<S>("ab"); };
    auto describeMaybe = [](const Maybe& s) { return describe(s); };
    auto describeOne = [](const S& s) { return describe(s); };

    cases.push_back(faultCase<Maybe>(
        kind + "_FromText", Guarantee::basic, none, [](Maybe& s) { s.emplace(make<S>(kLongText)); },
        describeMaybe));
    cases.push_back(faultCase<Maybe>(
        kind + "_Copy", Guarantee::basic, none,
        [](Maybe& s) {
            const S source = make<S>(kLongText);
            s.emplace(source);
        },
        describeMaybe));
    cases.push_back(faultCase<S>(
        kind + "_Assign", Guarantee::strong, shortString,
        [](S& s) { s.assign(make<S>(kLongText)); }, describeOne));
    cases.push_back(faultCase<S>(
        kind + "_AppendText", Guarantee::strong, shortString,
        [](S& s) { s.append(make<S>(kLongText)); }, describeOne));
    cases.push_back(faultCase<S>(
        kind + "_AppendCopies", Guarantee::strong, shortString,
        [](S& s) { s.append(200, typename S::Element('x')); }, describeOne));
    cases.push_back(faultCase<S>(
        kind + "_Reserve", Guarantee::strong, shortString, [](S& s) { s.reserve(500); },
        describeOne));
    cases.push_back(faultCase<Maybe>(
        kind + "_Concatenate", Guarantee::basic, none,
        [](Maybe& s) { s.emplace(make<S>("left ") + make<S>(kLongText)); }, describeMaybe));
}

// Conversions between the narrow kinds and wide text, into strings and into arrays.
void addConversionCases(std::vector<FaultCase>& cases) {
    auto noWide = [] { return std::optional<WString>{}; };
    auto describeWide = [](const std::optional<WString>& s) { return describe(s); };
    cases.push_back(faultCase<std::optional<WString>>(
        "WString_FromLocaleText", Guarantee::basic, noWide,
        [](std::optional<WString>& s) { s.emplace(kLongText); }, describeWide));
    cases.push_back(faultCase<std::optional<WString>>(
        "WString_FromUtf8String", Guarantee::basic, noWide,
        [](std::optional<WString>& s) {
            s.emplace(Utf8String("caf\xC3\xA9 au lait, long enough"));
        },
        describeWide));
    cases.push_back(faultCase<String>(
        "String_AssignWide", Guarantee::strong, [] { return String("ab"); },
        [](String& s) { s.assign(L"wide text that needs a new block of its own"); },
        [](const String& s) { return describe(s); }));
    cases.push_back(faultCase<Utf8String>(
        "Utf8String_AppendWide", Guarantee::strong, [] { return Utf8String("ab"); },
        [](Utf8String& s) { s.append(L"caf\u00E9, wide text that needs a new block"); },
        [](const Utf8String& s) { return describe(s); }));

    using WideArray = std::unique_ptr<wchar_t[]>;
    using NarrowArray = std::unique_ptr<char[]>;
    auto noWideArray = [] { return WideArray{}; };
    auto noNarrowArray = [] { return NarrowArray{}; };
    auto describeWideArray = [](const WideArray& a) { return describeArray(a); };
    auto describeNarrowArray = [](const NarrowArray& a) { return describeArray(a); };
    cases.push_back(faultCase<WideArray>(
        "utf8ToWideNew", Guarantee::basic, noWideArray,
        [](WideArray& a) { a.reset(utf8ToWideNew(kLongText, sizeof kLongText - 1)); },
        describeWideArray));
    cases.push_back(faultCase<NarrowArray>(
        "wideToUtf8New", Guarantee::basic, noNarrowArray,
        [](NarrowArray& a) { a.reset(wideToUtf8New(L"caf\u00E9 wide text")); },
        describeNarrowArray));
    cases.push_back(faultCase<WideArray>(
        "narrowToWideNew", Guarantee::basic, noWideArray,
        [](WideArray& a) {
            a.reset(osdep::narrowToWideNew(kLongText, kLongText + sizeof kLongText - 1, ""));
        },
        describeWideArray));
    cases.push_back(faultCase<NarrowArray>(
        "wideToNarrowNew", Guarantee::basic, noNarrowArray,
        [](NarrowArray& a) { a.reset(osdep::wideToNarrowNew(L"wide text", "US-ASCII")); },
        describeNarrowArray));
}

// Names handed to the system: path names and library names.
void addNameCases(std::vector<FaultCase>& cases) {
    auto noWide = [] { return std::optional<WString>{}; };
    auto describeWide = [](const std::optional<WString>& s) { return describe(s); };
    cases.push_back(faultCase<std::optional<WString>>(
        "joinPath", Guarantee::basic, noWide,
        [](std::optional<WString>& s) {
            s.emplace(osdep::joinPath(WString(L"/a/directory/of/some/length"), WString(L"file")));
        },
        describeWide));
    cases.push_back(faultCase<std::optional<WString>>(
        "directoryPart", Guarantee::basic, noWide,
        [](std::optional<WString>& s) {
            s.emplace(osdep::directoryPart(WString(L"/a/directory/of/some/length/file")));
        },
        describeWide));
    cases.push_back(faultCase<std::optional<WString>>(
        "absolutePath", Guarantee::basic, noWide,
        [](std::optional<WString>& s) { s.emplace(osdep::absolutePath(WString(L"relative"))); },
        describeWide));
    cases.push_back(faultCase<std::optional<WString>>(
        "tempDirectory", Guarantee::basic, noWide,
        [](std::optional<WString>& s) { s.emplace(osdep::tempDirectory()); }, describeWide));
    cases.push_back(faultCase<bool>(
        "isDirectory", Guarantee::basic, [] { return false; },
        [](bool& answer) { answer = osdep::isDirectory(L"/tmp/../tmp/."); },
        [](bool answer) { return std::to_string(answer); }));
    cases.push_back(faultCase<String>(
        "toSystemName", Guarantee::basic, [] { return String(); },
        [](String& out) {
            (void)osdep::detail::toSystemName(WString(L"/a/system/name/of/some/length"), out);
        },
        [](const String& s) { return describe(s); }));
    cases.push_back(faultCase<std::optional<SharedLibrary>>(
        "SharedLibrary_Load", Guarantee::basic, [] { return std::optional<SharedLibrary>{}; },
        [](std::optional<SharedLibrary>& library) {
            library.emplace(WString(L"/nonexistent/directory/libqor-none.so"), true, false);
        },
        [](const std::optional<SharedLibrary>& library) {
            return library ? std::to_string(library->isLoaded()) : "none";
        }));
}

std::vector<FaultCase> allCases() {
    std::vector<FaultCase> cases;
    addStringCases<String>(cases);
    addStringCases<Utf8String>(cases);
    addStringCases<AsciiString>(cases);
    addStringCases<WString>(cases);
    addConversionCases(cases);
    addNameCases(cases);
    return cases;
}

class AllocationFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(AllocationFaults, OnlyBadAllocEscapesAndTheObjectsStayValid) {
    const std::uint32_t allocations = failEveryAllocation(GetParam());
    EXPECT_GT(allocations, 0u) << "the operation allocates nothing, so the row tests nothing";
}

INSTANTIATE_TEST_SUITE_P(Library, AllocationFaults, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<FaultCase>& row) {
                             return row.param.name;
                         });

} // namespace
} // namespace vyn::qor::testing
