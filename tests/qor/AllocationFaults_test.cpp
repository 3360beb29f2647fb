// Every public operation that allocates, run with each of its allocations failing in turn:
// only std::bad_alloc (or the operation's own specified error) may escape, nothing may leak
// (the asan preset's leak checker sees to that), and the objects are as before where the
// operation promises the strong guarantee, otherwise still valid and destructible. Operations
// that report failure by their result (BinaryFile's reads) must say so, and those that get
// round a failure (a block that cannot shrink is kept) check that their result is still right.
#include "qor/AutoBuffer.h"
#include "qor/DetailedException.h"
#include "qor/StringBase.h"
#include "qor/Utf8ToWide.h"
#include "qor/WideToUtf8.h"
#include "qor/osdep/BinaryFile.h"
#include "qor/osdep/FindFiles.h"
#include "qor/osdep/IConv.h"
#include "qor/osdep/LocaleNames.h"
#include "qor/osdep/OSException.h"
#include "qor/osdep/SharedLibrary.h"
#include "qor/osdep/WStringList.h"
#include "qor/osdep/path.h"
#include "tests/qor/StringTestSupport.h"
#include "tests/support/AllocationFaults.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace vyn::qor::testing {
namespace {

using osdep::SharedLibrary;

// Long enough that every operation below needs a new block.
constexpr char kLongText[] = "a text long enough to need a block of its own, twice over";

// The elements and the terminator after them.
template <class S>
std::string describeText(const S& s) {
    std::string text;
    for (std::uint32_t i = 0; i <= s.size(); ++i) {
        text += std::to_string(static_cast<std::uint32_t>(s.data()[i])) + ",";
    }
    return text;
}
// The text and the capacity: what the strong guarantee keeps.
template <class S>
std::string describe(const S& s) {
    return std::to_string(s.capacity()) + ":" + describeText(s);
}
template <class S>
std::string describe(const std::optional<S>& s) {
    return s ? describe(*s) : "none";
}
template <class E>
std::string describeArray(const std::unique_ptr<E[]>& array) {
    return array ? "array" : "none";
}

// Whether s holds exactly the ASCII text; compares in place, allocating nothing, so that an
// operation can check its own result while the counter is armed.
template <class S>
bool holds(const S& s, const char* ascii) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::char_traits<char>::length(ascii));
    if (s.size() != n) {
        return false;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        if (s.data()[i] != static_cast<typename S::Element>(ascii[i])) {
            return false;
        }
    }
    return true;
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

// Editing a string of kind S in place, and cutting a piece out of it. Shrinking a block never
// fails (the larger block is kept), so those operations check their result instead.
template <class S>
void addEditingCases(std::vector<FaultCase>& cases) {
    const std::string kind = kindName<S>();
    auto describeOne = [](const S& s) { return describe(s); };
    // Room to spare: more than twice what the edits below leave, so that refitting shrinks.
    auto roomy = [] {
        S s = make<S>(kLongText);
        s.reserve(500);
        return s;
    };
    cases.push_back(faultCase<S>(
        kind + "_EraseRefit", Guarantee::strong, roomy,
        [](S& s) {
            s.erase(1, 50);
            check(holds(s, "ae over"), "erase left the wrong text");
        },
        describeOne));
    cases.push_back(faultCase<S>(
        kind + "_EraseRange", Guarantee::strong, roomy,
        [](S& s) {
            const typename S::Element* at = s.erase(s.begin() + 1, s.begin() + 51);
            check(at == s.data() + 1 && holds(s, "ae over"), "erase left the wrong text");
        },
        describeOne));
    cases.push_back(faultCase<S>(
        kind + "_ClearRefit", Guarantee::strong, roomy,
        [](S& s) {
            s.clear();
            check(s.isEmpty(), "clear left elements");
        },
        describeOne));
    cases.push_back(faultCase<S>(
        kind + "_ResizeLonger", Guarantee::strong, [] { return make<S>("ab"); },
        [](S& s) { s.resize(300, typename S::Element('x')); }, describeOne));
    cases.push_back(faultCase<S>(
        kind + "_ReplaceGrowing", Guarantee::strong, [] { return make<S>("abcd"); },
        [](S& s) { s.replace(1, 2, make<S>(kLongText)); }, describeOne));
    cases.push_back(faultCase<S>(
        kind + "_ReplaceShrinking", Guarantee::strong, roomy,
        [](S& s) {
            s.replace(2, S::npos, make<S>("XY"));
            check(holds(s, "a XY"), "replace left the wrong text");
        },
        describeOne));
    using Maybe = std::optional<S>;
    cases.push_back(faultCase<Maybe>(
        kind + "_Substring", Guarantee::basic, [] { return Maybe{}; },
        [](Maybe& piece) {
            const S s = make<S>(kLongText);
            piece.emplace(s.substring(2, 40));
        },
        [](const Maybe& s) { return describe(s); }));
}

// A record in a byte range, the string it is read into and the cursor: a failed read leaves
// all three as they were.
template <class S>
struct RecordState {
    S target;
    std::vector<std::uint8_t> bytes;
    const std::uint8_t* cursor = nullptr;
};

template <class S>
RecordState<S> recordOf(const S& source) {
    RecordState<S> state{make<S>("ab"), std::vector<std::uint8_t>(source.serializedSize()), {}};
    std::uint8_t* cursor = state.bytes.data();
    source.serialize(cursor, cursor + state.bytes.size());
    state.cursor = state.bytes.data();
    return state;
}

// Reading a record of kind S into a short string, whose block must grow for it.
template <class S>
void addRecordCases(std::vector<FaultCase>& cases) {
    using State = RecordState<S>;
    cases.push_back(faultCase<State>(
        kindName<S>() + "_Deserialize", Guarantee::strong,
        [] {
            if constexpr (std::is_same_v<S, WString>) {
                return recordOf(
                    WString(L"caf\u00E9 \u20AC \U0001F600, a wide text of some length"));
            } else {
                return recordOf(make<S>(kLongText));
            }
        },
        [](State& state) {
            state.target.deserialize(state.cursor, state.bytes.data() + state.bytes.size());
        },
        [](const State& state) {
            return describe(state.target) + " at " +
                   std::to_string(state.cursor - state.bytes.data());
        }));
}

// compareNoCase of a piece of the string with a text: both sides become temporary strings.
template <class S>
void addComparisonCases(std::vector<FaultCase>& cases) {
    cases.push_back(faultCase<std::int32_t>(
        kindName<S>() + "_CompareNoCasePiece", Guarantee::basic, [] { return std::int32_t{-7}; },
        [](std::int32_t& result) {
            const S s = make<S>(kLongText);
            const std::basic_string<typename S::Element> piece =
                widen<S>("TEXT LONG ENOUGH TO NEED A BLOCK");
            result = s.compareNoCase(2, 32, piece.data(), static_cast<std::uint32_t>(piece.size()));
            check(result == 0, "the piece compared unequal");
        },
        [](std::int32_t result) { return std::to_string(result); }));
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

    // Converting appends keep the text when the conversion fails, but a block grown for it
    // stays grown.
    cases.push_back(faultCase<String>(
        "String_AppendWide", Guarantee::strong, [] { return String("ab"); },
        [](String& s) { s.append(L"wide text that needs a new block of its own"); },
        [](const String& s) { return describeText(s); }));
    cases.push_back(faultCase<AsciiString>(
        "AsciiString_AppendWideString", Guarantee::strong, [] { return AsciiString("ab"); },
        [](AsciiString& s) { s.append(WString(L"caf\u00E9, wide text that needs a new block")); },
        [](const AsciiString& s) { return describeText(s); }));
    cases.push_back(faultCase<WString>(
        "WString_AppendNarrow", Guarantee::strong, [] { return WString(L"ab"); },
        [](WString& s) { s.append("narrow text that needs a new block of its own"); },
        [](const WString& s) { return describeText(s); }));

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
    // A library that exists: a failed allocation must not pass for a library that cannot be
    // loaded, nor for a missing symbol.
    using Library = std::optional<SharedLibrary>;
    auto describeLibrary = [](const Library& library) {
        return library ? std::to_string(library->isLoaded()) : "none";
    };
    cases.push_back(faultCase<Library>(
        "SharedLibrary_LoadExisting", Guarantee::basic, [] { return Library{}; },
        [](Library& library) {
            library.emplace(WString(L"libm.so.6"), true, false);
            check(library->isLoaded(), "an existing library was not loaded");
        },
        describeLibrary));
    cases.push_back(faultCase<Library>(
        "SharedLibrary_Copy", Guarantee::basic,
        [] { return Library(SharedLibrary(WString(L"libm.so.6"), true, false)); },
        [](Library& library) {
            const SharedLibrary copy(*library);
            check(copy.isLoaded(), "the copy was not loaded");
        },
        describeLibrary));
    cases.push_back(faultCase<Library>(
        "SharedLibrary_LookupSymbol", Guarantee::basic,
        [] { return Library(SharedLibrary(WString(L"libm.so.6"), true, false)); },
        [](Library& library) {
            check(library->lookupSymbol(WString(L"cos"), false) != nullptr, "no cos in libm");
        },
        describeLibrary));
}

// Bytes for the buffers below: more than any of them holds, so that appending them grows it.
const std::vector<unsigned char>& someBytes() {
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> made(400);
        for (std::size_t i = 0; i < made.size(); ++i) {
            made[i] = static_cast<unsigned char>(i * 7 + 1);
        }
        return made;
    }();
    return bytes;
}

// A buffer, another that may share its block, and the byte range (a plain one or a ring) with
// the cursor that the record readers read from.
struct BufferState {
    AutoBuffer buffer;
    AutoBuffer other;
    std::vector<unsigned char> bytes;
    const unsigned char* cursor = nullptr;
};

std::string describeBuffer(const AutoBuffer& buffer) {
    std::string text = std::to_string(buffer.capacity()) + ":";
    for (std::uint32_t i = 0; i < buffer.size(); ++i) {
        text += std::to_string(buffer.data()[i]) + ",";
    }
    return text;
}

// Both buffers and whether they still share: a failed change through one copy leaves the copy
// sharing as before, not a private copy of the same bytes.
std::string describeBuffers(const BufferState& state) {
    const bool shared = state.buffer.data() != nullptr && state.buffer.data() == state.other.data();
    return describeBuffer(state.buffer) + " | " + describeBuffer(state.other) +
           (shared ? " shared" : "") + " at " +
           std::to_string(state.cursor == nullptr ? 0 : state.cursor - state.bytes.data());
}

// 64 bytes with room for 128 more; alone, or sharing its block with a copy.
BufferState uniqueBuffer() {
    BufferState state;
    state.buffer = AutoBuffer(someBytes().data(), 64);
    return state;
}
BufferState sharedBuffer() {
    BufferState state = uniqueBuffer();
    state.other = state.buffer;
    return state;
}

using BufferChange = void (*)(AutoBuffer&);

// Changes that outgrow the buffer's storage, tried on a unique and a shared buffer, and changes
// that fit it, which allocate only to give a shared buffer a block of its own.
void addBufferCases(std::vector<FaultCase>& cases) {
    const unsigned char* const bytes = someBytes().data();
    static const std::vector<std::pair<const char*, BufferChange>> growing = {
        {"Append", [](AutoBuffer& b) { b.append(someBytes().data(), 300); }},
        {"AppendReversed", [](AutoBuffer& b) { b.appendReversed(someBytes().data(), 300); }},
        {"WriteAt", [](AutoBuffer& b) { b.writeAt(250, someBytes().data(), 16); }},
        {"Extend", [](AutoBuffer& b) { b.extend(300); }},
        {"Reserve", [](AutoBuffer& b) { b.reserve(1000); }},
        {"Assign",
         [](AutoBuffer& b) {
             b.assign({someBytes().data(), 300});
         }},
    };
    static const std::vector<std::pair<const char*, BufferChange>> fitting = {
        {"AppendInPlace", [](AutoBuffer& b) { b.append(someBytes().data(), 8); }},
        {"AppendReversedInPlace", [](AutoBuffer& b) { b.appendReversed(someBytes().data(), 8); }},
        {"WriteAtInPlace", [](AutoBuffer& b) { b.writeAt(0, someBytes().data() + 100, 8); }},
        {"ExtendInPlace", [](AutoBuffer& b) { b.extend(8); }},
        {"DropBack", [](AutoBuffer& b) { b.dropBack(8); }},
    };
    auto add = [&cases](const std::string& name, BufferState (*make)(), BufferChange change) {
        cases.push_back(faultCase<BufferState>(
            name, Guarantee::strong, make, [change](BufferState& s) { change(s.buffer); },
            describeBuffers));
    };
    for (const auto& [name, change] : growing) {
        add(std::string("AutoBuffer_") + name, uniqueBuffer, change);
        add(std::string("AutoBuffer_Shared") + name, sharedBuffer, change);
    }
    for (const auto& [name, change] : fitting) {
        add(std::string("AutoBuffer_Shared") + name, sharedBuffer, change);
    }
    cases.push_back(faultCase<std::optional<AutoBuffer>>(
        "AutoBuffer_WithCapacity", Guarantee::basic, [] { return std::optional<AutoBuffer>{}; },
        [](std::optional<AutoBuffer>& b) { b.emplace(300u); },
        [](const std::optional<AutoBuffer>& b) { return b ? describeBuffer(*b) : "none"; }));
    cases.push_back(faultCase<std::optional<AutoBuffer>>(
        "AutoBuffer_FromBytes", Guarantee::basic, [] { return std::optional<AutoBuffer>{}; },
        [bytes](std::optional<AutoBuffer>& b) { b.emplace(bytes, 300); },
        [](const std::optional<AutoBuffer>& b) { return b ? describeBuffer(*b) : "none"; }));
}

// The record of `n` bytes, alone in a plain range, or in a ring of `ringSize` bytes starting
// `fromEnd` bytes before its end, so that it wraps.
std::vector<unsigned char> plainRecord(std::uint32_t n) {
    const AutoBuffer content(someBytes().data(), n);
    std::vector<unsigned char> record(content.serializedSize());
    unsigned char* cursor = record.data();
    content.serialize(cursor, record.data() + record.size());
    return record;
}
std::vector<unsigned char> ringRecord(std::uint32_t n, std::uint32_t ringSize,
                                      std::uint32_t fromEnd) {
    const AutoBuffer content(someBytes().data(), n);
    std::vector<unsigned char> ring(ringSize, 0xEE);
    unsigned char* cursor = ring.data() + (ringSize - fromEnd);
    content.serializeToRing(ring.data(), ring.data() + ring.size(), cursor);
    return ring;
}

// Reading a record into a unique or a shared buffer: a failure leaves the buffers and the
// cursor as they were. A record that fits the shared block's storage still needs a new block.
void addBufferRecordCases(std::vector<FaultCase>& cases) {
    auto plain = [](BufferState (*make)(), std::uint32_t n) {
        return [make, n] {
            BufferState state = make();
            state.bytes = plainRecord(n);
            state.cursor = state.bytes.data();
            return state;
        };
    };
    auto ring = [](BufferState (*make)(), std::uint32_t n) {
        return [make, n] {
            BufferState state = make();
            state.bytes = ringRecord(n, n + 50, 30);
            state.cursor = state.bytes.data() + (n + 50 - 30);
            return state;
        };
    };
    auto readPlain = [](BufferState& s) {
        s.buffer.deserialize(s.cursor, s.bytes.data() + s.bytes.size());
    };
    auto readRing = [](BufferState& s) {
        s.buffer.deserializeFromRing(s.bytes.data(), s.bytes.data() + s.bytes.size(), s.cursor);
    };
    cases.push_back(faultCase<BufferState>("AutoBuffer_Deserialize", Guarantee::strong,
                                           plain(uniqueBuffer, 300), readPlain, describeBuffers));
    cases.push_back(faultCase<BufferState>("AutoBuffer_SharedDeserialize", Guarantee::strong,
                                           plain(sharedBuffer, 300), readPlain, describeBuffers));
    cases.push_back(faultCase<BufferState>("AutoBuffer_SharedDeserializeInPlace", Guarantee::strong,
                                           plain(sharedBuffer, 100), readPlain, describeBuffers));
    cases.push_back(faultCase<BufferState>("AutoBuffer_DeserializeFromRing", Guarantee::strong,
                                           ring(uniqueBuffer, 300), readRing, describeBuffers));
    cases.push_back(faultCase<BufferState>("AutoBuffer_SharedDeserializeFromRing",
                                           Guarantee::strong, ring(sharedBuffer, 300), readRing,
                                           describeBuffers));
    cases.push_back(faultCase<BufferState>("AutoBuffer_SharedDeserializeFromRingInPlace",
                                           Guarantee::strong, ring(sharedBuffer, 100), readRing,
                                           describeBuffers));
}

// A file holding one 300-byte record, open for reading at its start, and the buffers it is
// read into.
struct FileState {
    std::unique_ptr<TemporaryDirectory> directory;
    osdep::BinaryFile file;
    BufferState buffers;
};

FileState recordFile(BufferState (*make)()) {
    FileState state{std::make_unique<TemporaryDirectory>(), osdep::BinaryFile(), make()};
    const std::vector<unsigned char> record = plainRecord(300);
    const std::filesystem::path path =
        state.directory->writeFile("record", std::string(record.begin(), record.end()));
    state.file = osdep::BinaryFile(WString(path.c_str()), osdep::openRead, false);
    return state;
}

std::string describeFile(const FileState& state) {
    return describeBuffers(state.buffers) + " file at " +
           std::to_string(::lseek(state.file.fd(), 0, SEEK_CUR));
}

// readInto and readRecord absorb a failed allocation: -1 with ENOMEM, buffer and file position
// as they were.
void addFileCases(std::vector<FaultCase>& cases) {
    auto reported = [](std::int32_t result, std::int32_t complete) {
        if (result == -1) {
            check(errno == ENOMEM, "failed with another errno than ENOMEM");
            return true;
        }
        check(result == complete, "read a wrong count");
        return false;
    };
    auto readInto = [reported](FileState& s) {
        return reported(s.file.readInto(s.buffers.buffer, 300), 300);
    };
    auto readSomeInto = [reported](FileState& s) {
        return reported(s.file.readSomeInto(s.buffers.buffer, 300), 300);
    };
    auto readRecord = [reported](FileState& s) {
        return reported(s.file.readRecord(s.buffers.buffer, false), 304);
    };
    auto unique = [] { return recordFile(uniqueBuffer); };
    auto shared = [] { return recordFile(sharedBuffer); };
    cases.push_back(faultCase<FileState>("BinaryFile_ReadInto", Guarantee::strong, unique, readInto,
                                         describeFile));
    cases.push_back(faultCase<FileState>("BinaryFile_ReadIntoShared", Guarantee::strong, shared,
                                         readInto, describeFile));
    cases.push_back(faultCase<FileState>("BinaryFile_ReadSomeIntoShared", Guarantee::strong, shared,
                                         readSomeInto, describeFile));
    cases.push_back(faultCase<FileState>("BinaryFile_ReadRecord", Guarantee::strong, unique,
                                         readRecord, describeFile));
    cases.push_back(faultCase<FileState>("BinaryFile_ReadRecordShared", Guarantee::strong, shared,
                                         readRecord, describeFile));
}

std::string describeList(const osdep::WStringList& list) {
    std::string text = std::to_string(list.capacity()) + ":";
    for (const WString& element : list) {
        text += describe(element) + ";";
    }
    return text;
}

// A list of `n` long texts (capacity 3 for n = 2 or 3), appended to.
osdep::WStringList listOf(std::uint32_t n) {
    osdep::WStringList list;
    for (std::uint32_t i = 0; i < n; ++i) {
        list.pushBack(WString(kLongText) + static_cast<wchar_t>(L'0' + i));
    }
    return list;
}

void addListCases(std::vector<FaultCase>& cases) {
    using osdep::WStringList;
    cases.push_back(faultCase<WStringList>(
        "WStringList_PushBackInPlace", Guarantee::strong, [] { return listOf(2); },
        [](WStringList& list) { list.pushBack(WString(L"another element of the list")); },
        describeList));
    cases.push_back(faultCase<WStringList>(
        "WStringList_PushBackGrowing", Guarantee::strong, [] { return listOf(3); },
        [](WStringList& list) { list.pushBack(WString(L"another element of the list")); },
        describeList));
    cases.push_back(faultCase<WStringList>(
        "WStringList_PushBackOwnElement", Guarantee::strong, [] { return listOf(3); },
        [](WStringList& list) { list.pushBack(list[1]); }, describeList));
    cases.push_back(faultCase<WStringList>(
        "WStringList_Reserve", Guarantee::strong, [] { return listOf(3); },
        [](WStringList& list) { list.reserve(10); }, describeList));
    using Lists = std::pair<WStringList, WStringList>;
    cases.push_back(faultCase<Lists>(
        "WStringList_CopyAssign", Guarantee::strong, [] { return Lists(listOf(1), listOf(3)); },
        [](Lists& lists) { lists.first = lists.second; },
        [](const Lists& lists) {
            return describeList(lists.first) + " | " + describeList(lists.second);
        }));
}

// A small tree: two files at the top (one hidden) and a link to one, a file in a subdirectory
// and one deeper.
struct TreeState {
    std::unique_ptr<TemporaryDirectory> directory;
    WString root;
    WString source;
    WString destination;
    // What a complete copy holds, as narrow paths to check without allocating.
    std::vector<std::string> copied;
    std::optional<osdep::WStringList> found;
};

TreeState smallTree() {
    TreeState state{std::make_unique<TemporaryDirectory>(), {}, {}, {}, {}, {}};
    const TemporaryDirectory& d = *state.directory;
    std::filesystem::create_directories(d.path() / "source/sub/deeper");
    d.writeFile("source/a.txt", "the first file");
    d.writeFile("source/.hidden", "a hidden file");
    d.writeFile("source/sub/b.txt", "the second file");
    d.writeFile("source/sub/deeper/c.txt", "the third file");
    std::filesystem::create_symlink("a.txt", d.path() / "source/link.txt");
    state.root = WString(d.path().c_str());
    state.source = WString((d.path() / "source").c_str());
    state.destination = WString((d.path() / "destination/").c_str());
    for (const char* name : {"a.txt", "link.txt", "sub/b.txt", "sub/deeper/c.txt"}) {
        state.copied.push_back((d.path() / "destination" / name).string());
    }
    return state;
}

// Every path under the source with the contents of its files.
std::string describeSource(const TreeState& state) {
    const std::filesystem::path root = state.directory->path() / "source";
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        std::string text = entry.path().lexically_relative(root).string();
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path());
            std::ostringstream contents;
            contents << in.rdbuf();
            text += "=" + contents.str();
        }
        entries.push_back(text);
    }
    std::sort(entries.begin(), entries.end());
    std::string text;
    for (const std::string& entry : entries) {
        text += entry + ";";
    }
    return text;
}

// Whether the first file's bytes lie at exactly one of its old and its new place.
std::string describeMovedFile(const TreeState& state) {
    const std::filesystem::path root = state.directory->path();
    const int places = static_cast<int>(std::filesystem::exists(root / "source/a.txt")) +
                       static_cast<int>(std::filesystem::exists(root / "moved.txt"));
    return places == 1 ? "in one place" : std::to_string(places) + " places";
}

std::string describeFound(const TreeState& state) {
    return state.found ? describeList(*state.found) : "none";
}

// Finding files keeps no state to guard; copying a tree may leave the destination partly
// copied, but leaves the source untouched (the only part described).
void addTreeCases(std::vector<FaultCase>& cases) {
    cases.push_back(faultCase<TreeState>(
        "FindFiles_Find", Guarantee::basic, smallTree,
        [](TreeState& s) {
            s.found.emplace(osdep::FindFiles().find(osdep::joinPath(s.source, WString(L"*"))));
            check(s.found->size() == 3, "found the wrong number of entries");
        },
        describeFound));
    cases.push_back(faultCase<TreeState>(
        "FindFiles_FindHiddenResolvingLinks", Guarantee::basic, smallTree,
        [](TreeState& s) {
            s.found.emplace(osdep::FindFiles().find(osdep::joinPath(s.source, WString(L"*")),
                                                    osdep::FindFiles::findHidden |
                                                        osdep::FindFiles::findResolveLinks |
                                                        osdep::FindFiles::findAddDotEntries));
            check(s.found->size() == 6 && (*s.found)[2] == L"a.txt", "found the wrong entries");
        },
        describeFound));
    cases.push_back(faultCase<TreeState>(
        "FindFiles_FindDirectories", Guarantee::basic, smallTree,
        [](TreeState& s) {
            s.found.emplace(osdep::FindFiles().find(osdep::joinPath(s.source, WString(L"*")),
                                                    osdep::FindFiles::findDirectoriesOnly));
            check(s.found->size() == 1, "found the wrong number of directories");
        },
        describeFound));
    cases.push_back(faultCase<TreeState>(
        "copyDirectory", Guarantee::strong, smallTree,
        [](TreeState& s) {
            osdep::copyDirectory(s.source, s.destination);
            for (const std::string& path : s.copied) {
                check(::access(path.c_str(), F_OK) == 0, "a file was not copied");
            }
        },
        describeSource,
        // copyFile opens with BinaryFile, whose open reports a path it could not convert for
        // lack of memory as ENOMEM, thrown as PosixError.
        {std::strerror(ENOMEM)}));
}

// The other file-system operations on the small tree. Whatever fails, the source of a copy is
// untouched and a moved file is in one place; the rest keep the objects valid.
void addFileSystemCases(std::vector<FaultCase>& cases) {
    auto at = [](const TreeState& s, const wchar_t* name) {
        return osdep::joinPath(s.root, WString(name));
    };
    cases.push_back(faultCase<std::optional<WString>>(
        "normalizePath", Guarantee::basic, [] { return std::optional<WString>{}; },
        [](std::optional<WString>& normal) {
            normal.emplace(osdep::normalizePath(WString(L"/a/./long/../path/name/..")));
            check(*normal == L"/a/path", "normalized wrongly");
        },
        [](const std::optional<WString>& normal) { return describe(normal); }));
    cases.push_back(faultCase<TreeState>(
        "readSymbolicLink", Guarantee::basic, smallTree,
        [at](TreeState& s) {
            check(osdep::readSymbolicLink(at(s, L"source/link.txt")) == L"a.txt",
                  "read the wrong link text");
        },
        describeSource));
    cases.push_back(faultCase<TreeState>(
        "copyFile", Guarantee::strong, smallTree,
        [at](TreeState& s) {
            osdep::copyFile(at(s, L"source/a.txt"), at(s, L"copy.txt"), false);
            check(osdep::isRegularFile(at(s, L"copy.txt")), "the file was not copied");
        },
        describeSource, {std::strerror(ENOMEM)}));
    cases.push_back(faultCase<TreeState>(
        "moveFile", Guarantee::strong, smallTree,
        [at](TreeState& s) { osdep::moveFile(at(s, L"source/a.txt"), at(s, L"moved.txt")); },
        describeMovedFile));
    cases.push_back(faultCase<TreeState>(
        "createDirectoryPath", Guarantee::basic, smallTree,
        [at](TreeState& s) {
            const WString path = at(s, L"new/deeper/");
            osdep::createDirectoryPath(path.data());
            check(osdep::isDirectory(path.data()), "the directories were not created");
        },
        describeSource));
    cases.push_back(faultCase<TreeState>(
        "createTempFile", Guarantee::basic, smallTree,
        [](TreeState& s) {
            check(osdep::isRegularFile(osdep::createTempFile(WString(L"pre"), s.root)),
                  "no temporary file");
        },
        describeSource));
    cases.push_back(faultCase<TreeState>(
        "removeDirectoryTree", Guarantee::basic, smallTree,
        [](TreeState& s) {
            osdep::removeDirectoryTree(s.source.data());
            check(!osdep::isDirectory(s.source.data()), "the tree is still there");
        },
        describeFound));
}

// Runs `operation`, which must throw E recording `line` and `code` as its errno (0: none
// checked); anything else it throws passes on to the harness, and so does an E carrying
// ENOMEM (a failed allocation reported as the OS would, which the row may allow). Building
// the exception's text allocates, and a failure there may only become std::bad_alloc.
template <class E, class Operation>
void expectError(Operation operation, std::int32_t line, std::int32_t code = 0) {
    try {
        operation();
    } catch (const E& error) {
        if constexpr (std::is_base_of_v<osdep::OSException, E>) {
            if (error.osErrorCode() == ENOMEM && code != ENOMEM) {
                throw;
            }
            check(code == 0 || error.osErrorCode() == code, "the wrong error number");
        }
        check(error.line() == line, "thrown from the wrong line");
        return;
    }
    throw WrongResult("nothing was thrown");
}

// Failures reported with a text of their own: the offset checks, the OS errors and the
// loader's errors. The objects they concern stay as they were.
void addErrorCases(std::vector<FaultCase>& cases) {
    using exception::OutOfRange2;
    using osdep::PosixError;
    auto describeOne = [](const WString& s) { return describe(s); };
    auto text = [] { return WString(kLongText); };
    cases.push_back(faultCase<WString>(
        "WString_EraseBeyondTheEnd", Guarantee::strong, text,
        [](WString& s) { expectError<OutOfRange2>([&] { s.erase(100); }, 1355); }, describeOne));
    cases.push_back(faultCase<WString>(
        "WString_ReplaceFromBeyondTheOther", Guarantee::strong, text,
        [](WString& s) {
            const WString other(L"other");
            expectError<OutOfRange2>([&] { s.replace(0, 1, other, 6, 1); }, 1391);
        },
        describeOne));
    cases.push_back(faultCase<WString>(
        "WString_SubstringBeyondTheEnd", Guarantee::strong, text,
        [](WString& s) {
            expectError<OutOfRange2>([&] { static_cast<void>(s.substring(100)); }, 699);
        },
        describeOne));
    cases.push_back(faultCase<TreeState>(
        "isRegularFile_NotADirectory", Guarantee::strong, smallTree,
        [](TreeState& s) {
            const WString path = osdep::joinPath(s.source, WString(L"a.txt/inside"));
            expectError<PosixError>([&] { static_cast<void>(osdep::isRegularFile(path)); }, 1170,
                                    ENOTDIR);
        },
        describeSource));
    cases.push_back(faultCase<TreeState>(
        "copyFile_MissingDirectory", Guarantee::strong, smallTree,
        [](TreeState& s) {
            const WString from = osdep::joinPath(s.source, WString(L"a.txt"));
            const WString to = osdep::joinPath(s.root, WString(L"missing/a.txt"));
            expectError<PosixError>([&] { osdep::copyFile(from, to, false); }, 250, ENOENT);
        },
        describeSource, {std::strerror(ENOMEM)}));
    using Library = std::optional<SharedLibrary>;
    cases.push_back(faultCase<Library>(
        "SharedLibrary_MissingSymbol", Guarantee::basic,
        [] { return Library(SharedLibrary(WString(L"libm.so.6"), true, false)); },
        [](Library& library) {
            expectError<PosixError>(
                [&] {
                    static_cast<void>(library->lookupSymbol(WString(L"qorNoSuchSymbol"), false));
                },
                489);
        },
        [](const Library& library) { return std::to_string(library->isLoaded()); }));
}

std::vector<FaultCase> allCases() {
    std::vector<FaultCase> cases;
    addStringCases<String>(cases);
    addStringCases<Utf8String>(cases);
    addStringCases<AsciiString>(cases);
    addStringCases<WString>(cases);
    addEditingCases<String>(cases);
    addEditingCases<Utf8String>(cases);
    addEditingCases<AsciiString>(cases);
    addEditingCases<WString>(cases);
    addRecordCases<String>(cases);
    addRecordCases<Utf8String>(cases);
    addRecordCases<AsciiString>(cases);
    addRecordCases<WString>(cases);
    addComparisonCases<String>(cases);
    addComparisonCases<Utf8String>(cases);
    addComparisonCases<AsciiString>(cases);
    addComparisonCases<WString>(cases);
    addConversionCases(cases);
    addNameCases(cases);
    addBufferCases(cases);
    addBufferRecordCases(cases);
    addFileCases(cases);
    addListCases(cases);
    addTreeCases(cases);
    addFileSystemCases(cases);
    addErrorCases(cases);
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
