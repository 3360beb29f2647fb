#include "qor/StringBase.h"

#include "qor/Exception.h"
#include "qor/osdep/IConv.h"
#include "tests/qor/CtypeLocale.h"
#include "tests/qor/StringTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

namespace {

using vyn::qor::AsciiString;
using vyn::qor::String;
using vyn::qor::Utf8String;
using vyn::qor::WString;
using vyn::qor::testing::content;
using vyn::qor::testing::CtypeLocale;
using vyn::qor::testing::expectNarrowingError;
using vyn::qor::testing::expectOffsetError;
using vyn::qor::testing::expectUnchanged;
using vyn::qor::testing::FaultInjection;
using vyn::qor::testing::kNoUtf8Locale;
using vyn::qor::testing::Snapshot;

constexpr std::uint32_t kQuestionMark = 63;

using Units = std::vector<std::uint32_t>;

// Element values read as unsigned, whatever the signedness of char and wchar_t.
template <class S>
Units unitsOf(const S& s) {
    Units result;
    for (const auto unit : content(s)) {
        if constexpr (sizeof(unit) == 1) {
            result.push_back(static_cast<unsigned char>(unit));
        } else {
            result.push_back(static_cast<std::uint32_t>(unit));
        }
    }
    return result;
}

std::wstring wideText(const Units& values) {
    std::wstring result;
    for (const std::uint32_t value : values) {
        result.push_back(static_cast<wchar_t>(value));
    }
    return result;
}
std::string narrowText(const Units& values) {
    std::string result;
    for (const std::uint32_t value : values) {
        result.push_back(static_cast<char>(static_cast<unsigned char>(value)));
    }
    return result;
}

std::uint32_t sizeOf(const std::wstring& text) {
    return static_cast<std::uint32_t>(text.size());
}
std::uint32_t sizeOf(const std::string& text) {
    return static_cast<std::uint32_t>(text.size());
}

template <class S>
void expectTerminated(const S& s) {
    EXPECT_EQ(s.data()[s.size()], typename S::Element(0));
}

// ---------------------------------------------------------------------------------------------
// String and AsciiString from wide text: every form, the C locale (ASCII for both kinds).

template <class S>
class NarrowFromWide : public ::testing::Test {};
using IConvNarrowKinds = ::testing::Types<String, AsciiString>;
TYPED_TEST_SUITE(NarrowFromWide, IConvNarrowKinds);

struct WideToNarrowCase {
    const char* what;
    Units input;
    Units expected;
};

const WideToNarrowCase kWideToNarrowCases[] = {
    {"plain ASCII", {'a', 'b', 'c'}, {'a', 'b', 'c'}},
    {"one unrepresentable character", {0xE9}, {kQuestionMark}},
    {"unrepresentable characters between ASCII", {'A', 0x20AC, 0x1F600, 'B'}, {'A', 63, 63, 'B'}},
    {"a value that is no code point", {0x7FFFFFFF}, {kQuestionMark}},
    {"empty", {}, {}},
};

TYPED_TEST(NarrowFromWide, EveryFormConvertsAndReservesFourBytesPerCharacter) {
    for (const WideToNarrowCase& test : kWideToNarrowCases) {
        SCOPED_TRACE(test.what);
        const std::wstring input = wideText(test.input);
        const std::uint32_t n = sizeOf(input);
        const WString wide(input.data(), n);
        const TypeParam forms[] = {
            TypeParam(wide),
            TypeParam(input.c_str()),
            TypeParam(input.data(), n),
            TypeParam(input.data(), input.data() + n),
        };
        for (const TypeParam& s : forms) {
            EXPECT_EQ(unitsOf(s), test.expected);
            EXPECT_EQ(s.capacity(), 4 * n);
            expectTerminated(s);
        }
    }
}

TYPED_TEST(NarrowFromWide, CountedFormsKeepEmbeddedNuls) {
    const wchar_t input[] = {L'a', L'\0', L'b'};
    const TypeParam counted(input, 3u);
    EXPECT_EQ(unitsOf(counted), (Units{'a', 0, 'b'}));
    // The NUL-terminated form stops at the first NUL.
    EXPECT_EQ(unitsOf(TypeParam(static_cast<const wchar_t*>(input))), Units{'a'});
}

// ---------------------------------------------------------------------------------------------
// WString from narrow text.

struct NarrowToWideCase {
    const char* what;
    Units input;
    Units expected;
};

const NarrowToWideCase kNarrowToWideCases[] = {
    {"plain ASCII", {'a', 'b', 'c'}, {'a', 'b', 'c'}},
    {"high byte before ASCII", {0xE9, 0x41}, {kQuestionMark, 'A'}},
    {"UTF-8 bytes are not ASCII", {0xC3, 0xA9}, {kQuestionMark, kQuestionMark}},
    {"empty", {}, {}},
};

TEST(WideFromNarrow, EveryFormReadsTheCLocaleAsAsciiAndReservesOneCharacterPerByte) {
    for (const NarrowToWideCase& test : kNarrowToWideCases) {
        SCOPED_TRACE(test.what);
        const std::string input = narrowText(test.input);
        const std::uint32_t n = sizeOf(input);
        const WString forms[] = {
            WString(String(input.data(), n)),
            WString(AsciiString(input.data(), n)),
            WString(input.c_str()),
            WString(input.data(), n),
            WString(input.data(), input.data() + n),
        };
        for (const WString& s : forms) {
            EXPECT_EQ(unitsOf(s), test.expected);
            EXPECT_EQ(s.capacity(), n);
            expectTerminated(s);
        }
    }
}

// ASCII text skips iconv where the character set reads those bytes as themselves; the result
// must be iconv's own, with a byte outside ASCII or a NUL anywhere sending the whole text
// through iconv as before.
TEST(WideFromNarrow, AsciiTextReadsAsIconvReadsItInEveryLocale) {
    std::string ascii;
    for (int byte = 1; byte <= 0x7F; ++byte) {
        ascii.push_back(static_cast<char>(byte));
    }
    const std::string texts[] = {ascii, ascii + "\xE9", std::string("a\0b", 3), "z"};
    for (const char* name : {"C", "C.UTF-8", "POSIX"}) {
        SCOPED_TRACE(name);
        const CtypeLocale locale(name);
        if (!locale.active()) {
            continue;
        }
        for (const std::string& text : texts) {
            const std::uint32_t n = sizeOf(text);
            // What iconv itself makes of the text from `encoding`.
            const auto viaIconv = [&text, n](const char* encoding) {
                std::vector<wchar_t> wide(n);
                wchar_t* end = wide.data() + n;
                vyn::qor::osdep::narrowToWide(text.data(), text.data() + n, encoding, wide.data(),
                                              end);
                return std::wstring(wide.data(), end);
            };
            const WString fromLocale(String(text.data(), n));
            const WString fromAscii(AsciiString(text.data(), n));
            EXPECT_EQ(std::wstring(fromLocale.begin(), fromLocale.end()), viaIconv(""));
            EXPECT_EQ(std::wstring(fromAscii.begin(), fromAscii.end()), viaIconv("US-ASCII"));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// A null pointer of the other width is empty text in every converting member.

template <class S>
class NullOtherWidthText : public ::testing::Test {};
using IConvKinds = ::testing::Types<String, AsciiString, WString>;
TYPED_TEST_SUITE(NullOtherWidthText, IConvKinds);

TYPED_TEST(NullOtherWidthText, IsEmptyText) {
    using Other = typename TypeParam::OtherElement;
    const Other* const none = nullptr;
    const TypeParam constructed[] = {TypeParam(none), TypeParam(none, 5)};
    for (const TypeParam& s : constructed) {
        EXPECT_TRUE(s.isEmpty());
        EXPECT_EQ(s.capacity(), 0u);
        expectTerminated(s);
    }

    const TypeParam text = vyn::qor::testing::make<TypeParam>("text");
    TypeParam assigned = text;
    assigned.assign(none);
    EXPECT_TRUE(assigned.isEmpty());
    expectTerminated(assigned);
    assigned = text;
    assigned.assign(none, 7u);
    EXPECT_TRUE(assigned.isEmpty());

    TypeParam appended = text;
    const Snapshot<TypeParam> before(appended);
    appended.append(none);
    appended.append(none, 5u);
    expectUnchanged(before, appended);
}

// ---------------------------------------------------------------------------------------------
// Under a UTF-8 locale String follows the locale, AsciiString does not.

class Utf8Locale : public ::testing::Test {
protected:
    void SetUp() override {
        if (!locale_.active()) {
            GTEST_SKIP() << kNoUtf8Locale;
        }
    }

private:
    CtypeLocale locale_{"C.UTF-8"};
};

TEST_F(Utf8Locale, WideFromStringDecodesTheLocaleCharset) {
    const struct {
        const char* what;
        Units input;
        Units expected;
    } cases[] = {
        {"two-byte sequence", {0xC3, 0xA9}, {0xE9}},
        {"three-byte sequence cut short at the end", {'x', 0xE2, 0x82}, {'x', 63, 63}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        const std::string input = narrowText(test.input);
        const std::uint32_t n = sizeOf(input);
        const WString fromString{String(input.data(), n)};
        const WString fromPointer(input.data(), n);
        for (const WString* s : {&fromString, &fromPointer}) {
            EXPECT_EQ(unitsOf(*s), test.expected);
            EXPECT_EQ(s->capacity(), n);
        }
    }
    // AsciiString text stays US-ASCII whatever the locale.
    EXPECT_EQ(unitsOf(WString(AsciiString("\xC3\xA9"))), (Units{63, 63}));
}

TEST_F(Utf8Locale, StringEncodesTheLocaleCharsetAndAsciiStringDoesNot) {
    const std::wstring input = wideText({0xE9, 'a', 0x20AC});
    const String locale(input.c_str());
    EXPECT_EQ(unitsOf(locale), (Units{0xC3, 0xA9, 'a', 0xE2, 0x82, 0xAC}));
    EXPECT_EQ(locale.capacity(), 12u);
    EXPECT_EQ(unitsOf(AsciiString(input.c_str())), (Units{63, 'a', 63}));
}

// ---------------------------------------------------------------------------------------------
// Converting assignment: a new block, the old content kept on failure.

TEST(ConvertingAssign, BuildsAFreshExactBlockWhateverTheOldCapacity) {
    String narrow("old");
    narrow.reserve(100);
    narrow.assign(L"xyz", 2u);
    EXPECT_EQ(content(narrow), "xy");
    EXPECT_EQ(narrow.capacity(), 8u);
    expectTerminated(narrow);

    AsciiString ascii("old");
    ascii.assign(wideText({0xE9, 'z'}).c_str());
    EXPECT_EQ(unitsOf(ascii), (Units{63, 'z'}));
    EXPECT_EQ(ascii.capacity(), 8u);

    WString wide(L"old");
    wide.reserve(100);
    wide.assign("abcd");
    EXPECT_EQ(content(wide), L"abcd");
    EXPECT_EQ(wide.capacity(), 4u);
    wide.assign("pq", 1u);
    EXPECT_EQ(content(wide), L"p");
}

// ---------------------------------------------------------------------------------------------
// Converting append.

TEST(ConvertingAppend, EveryFormOfEveryKind) {
    const WString wideSource(L"wxyz");
    const String narrowSource("wxyz");
    const struct {
        const char* what;
        std::string (*run)();
        std::string expected;
    } narrowCases[] = {
        {"pointer and count", [] { return content(String("ab").append(L"cde", 2u)); }, "abcd"},
        {"NUL-terminated text", [] { return content(String("ab").append(L"cde")); }, "abcde"},
        {"unrepresentable", [] { return content(AsciiString("a").append(L"\u00e9b")); }, "a?b"},
        {"zero count", [] { return content(String("ab").append(L"cde", 0u)); }, "ab"},
    };
    for (const auto& test : narrowCases) {
        SCOPED_TRACE(test.what);
        EXPECT_EQ(test.run(), test.expected);
    }

    const struct {
        std::uint32_t pos;
        std::uint32_t count;
        const char* expected;
    } pieces[] = {{0, String::npos, "-wxyz"}, {1, 2, "-xy"}, {2, 10, "-yz"}, {4, 1, "-"}};
    for (const auto& piece : pieces) {
        SCOPED_TRACE("pos " + std::to_string(piece.pos) + " count " + std::to_string(piece.count));
        String narrow("-");
        EXPECT_EQ(content(narrow.append(wideSource, piece.pos, piece.count)), piece.expected);
        AsciiString ascii("-");
        EXPECT_EQ(content(ascii.append(wideSource, piece.pos, piece.count)), piece.expected);
        WString wide(L"-");
        wide.append(narrowSource, piece.pos, piece.count);
        EXPECT_EQ(content(wide), content(WString(piece.expected)));
    }

    WString wide(L"ab");
    wide.append("cde", 2u).append("\xE9z");
    EXPECT_EQ(unitsOf(wide), (Units{'a', 'b', 'c', 'd', 63, 'z'}));
    expectTerminated(wide);
}

TEST(ConvertingAppend, PositionBeyondTheSourceThrowsTheOffsetError) {
    const WString wideSource(L"wxyz");
    const String narrowSource("wxyz");
    String narrow("-");
    AsciiString ascii("-");
    WString wide(L"-");
    const Snapshot<String> narrowBefore(narrow);
    const Snapshot<AsciiString> asciiBefore(ascii);
    const Snapshot<WString> wideBefore(wide);
    for (const std::uint32_t pos : {5u, String::npos}) {
        SCOPED_TRACE(pos);
        expectOffsetError([&] { narrow.append(wideSource, pos, 1); }, 699);
        expectOffsetError([&] { ascii.append(wideSource, pos); }, 699);
        expectOffsetError([&] { wide.append(narrowSource, pos); }, 699);
    }
    expectUnchanged(narrowBefore, narrow);
    expectUnchanged(asciiBefore, ascii);
    expectUnchanged(wideBefore, wide);
}

TEST(ConvertingConstruction, ReversedRangeIsRefused) {
    const std::wstring wide = L"hello";
    const std::string narrow = "hello";
    FaultInjection failing;
    expectNarrowingError([&] { (void)String(wide.data() + 3, wide.data()); });
    expectNarrowingError([&] { (void)WString(narrow.data() + 3, narrow.data()); });
}

TEST(ConvertingAppend, GrowsToTwiceTheSizePlusTheBound) {
    String narrow("ab");
    narrow.append(L"cde");
    // Room for size + 4 bytes per wide character, doubled by the growth rule.
    EXPECT_EQ(narrow.capacity(), 2 * (2 + 12u));
    EXPECT_EQ(content(narrow), "abcde");

    WString wide(L"ab");
    wide.append("cde");
    EXPECT_EQ(wide.capacity(), 2 * (2 + 3u));
    EXPECT_EQ(content(wide), L"abcde");
}

TEST(ConvertingAppend, EnoughRoomDoesNotReallocate) {
    String narrow("ab");
    narrow.reserve(14);
    const char* const narrowBlock = narrow.data();
    narrow.append(L"cde");
    EXPECT_EQ(narrow.data(), narrowBlock);
    EXPECT_EQ(narrow.capacity(), 14u);
    EXPECT_EQ(content(narrow), "abcde");

    WString wide(L"ab");
    wide.reserve(5);
    const wchar_t* const wideBlock = wide.data();
    wide.append(String("cde"));
    EXPECT_EQ(wide.data(), wideBlock);
    EXPECT_EQ(content(wide), L"abcde");
}

// Under an exhausted heap neither a converting assignment nor a converting append changes
// anything: same text, terminator, capacity and block. The sources are built beforehand, so the
// failure is the operation's own.
TEST(ConvertingFailure, ExhaustedHeapKeepsTheOldTextAndTerminator) {
    const auto check = [](auto target, auto operation) {
        const Snapshot<decltype(target)> before(target);
        {
            const FaultInjection heapExhausted;
            EXPECT_THROW(operation(target), std::bad_alloc);
        }
        expectUnchanged(before, target);
    };
    const String narrowSource("more");
    const WString wideSource(L"more");
    check(String("keep me"), [](String& s) { s.assign(L"new"); });
    check(WString(L"keep me"), [](WString& s) { s.assign("new", 3u); });
    check(String("old"), [&](String& s) { s.append(wideSource); });
    check(AsciiString("old"), [](AsciiString& s) { s.append(L"more", 4u); });
    check(WString(L"old"), [&](WString& s) { s.append(narrowSource); });
}

// ---------------------------------------------------------------------------------------------
// Concatenation across the widths.

TEST(MixedConcatenation, ConvertsTheRightOperandIntoTheLeftOperandsEncoding) {
    const String left("ab");
    const AsciiString asciiLeft("ab");
    const WString wideLeft(L"ab");
    const WString wideRight(wideText({'c', 0xE9}).c_str());
    const String narrowRight("c\xE9");
    const struct {
        const char* what;
        Units result;
        Units expected;
    } cases[] = {
        {"String + wide text", unitsOf(left + wideRight.data()), {'a', 'b', 'c', 63}},
        {"String + WString", unitsOf(left + wideRight), {'a', 'b', 'c', 63}},
        {"AsciiString + wide text", unitsOf(asciiLeft + wideRight.data()), {'a', 'b', 'c', 63}},
        {"AsciiString + WString", unitsOf(asciiLeft + wideRight), {'a', 'b', 'c', 63}},
        {"WString + narrow text", unitsOf(wideLeft + narrowRight.data()), {'a', 'b', 'c', 63}},
        {"WString + String", unitsOf(wideLeft + narrowRight), {'a', 'b', 'c', 63}},
        {"String + null wide text",
         unitsOf(left + static_cast<const wchar_t*>(nullptr)),
         {'a', 'b'}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        EXPECT_EQ(test.result, test.expected);
    }
    EXPECT_EQ(content(left), "ab");
    EXPECT_EQ(content(wideLeft), L"ab");
}

// ---------------------------------------------------------------------------------------------
// Utf8String and WString through the UTF-8 codec: exact capacities, whatever the locale.

TEST(Utf8Conversion, BothDirectionsFitExactly) {
    const struct {
        const char* what;
        Units wide;
        Units utf8;
    } cases[] = {
        {"ASCII", {'a', 'b'}, {'a', 'b'}},
        {"two and three bytes", {0xE9, 0x20AC}, {0xC3, 0xA9, 0xE2, 0x82, 0xAC}},
        {"outside the BMP", {0x1F600}, {0xF0, 0x9F, 0x98, 0x80}},
        {"empty", {}, {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        const std::wstring wide = wideText(test.wide);
        const std::string utf8 = narrowText(test.utf8);
        const WString wideString(wide.data(), sizeOf(wide));
        const Utf8String encodedForms[] = {Utf8String(wideString), Utf8String(wide.c_str()),
                                           Utf8String(wide.data(), sizeOf(wide))};
        for (const Utf8String& encoded : encodedForms) {
            EXPECT_EQ(unitsOf(encoded), test.utf8);
            EXPECT_EQ(encoded.capacity(), sizeOf(utf8));
            expectTerminated(encoded);
        }
        const WString decoded{Utf8String(utf8.data(), sizeOf(utf8))};
        EXPECT_EQ(unitsOf(decoded), test.wide);
        EXPECT_EQ(decoded.capacity(), sizeOf(wide));
    }
    // A value UTF-8 cannot carry becomes '?'.
    EXPECT_EQ(unitsOf(Utf8String(wideText({0x80000000u}).c_str())), Units{63});
}

TEST(Utf8Conversion, AppendAssignAndConcatenate) {
    Utf8String text("a");
    text.append(wideText({0xE9}).c_str()).append(WString(L"xyz"), 1, 1);
    EXPECT_EQ(unitsOf(text), (Units{'a', 0xC3, 0xA9, 'y'}));
    text.assign(L"q", 1u);
    EXPECT_EQ(content(text), "q");
    EXPECT_EQ(text.capacity(), 1u);
    EXPECT_EQ(unitsOf(Utf8String("a") + WString(wideText({0x20AC}).c_str())),
              (Units{'a', 0xE2, 0x82, 0xAC}));
    EXPECT_EQ(content(Utf8String("a") + L"b"), "ab");
}

TEST(Utf8Conversion, MalformedUtf8ThrowsAndAllocatesNothingThatSurvives) {
    const Utf8String malformed("a\xC3");
    EXPECT_THROW(WString{malformed}, vyn::qor::exception::InvalidSequence);
}

} // namespace
