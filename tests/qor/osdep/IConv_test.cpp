/*
 * Converts text between narrow and wide characters and checks three kinds of call: into a caller's
 * buffer, into a newly allocated array, and a strict form that refuses where the others write '?'.
 * Buffer cases run through toWide and toNarrow, which pass a lambda to convertGuarded; it provides
 * the output, watches its end and returns the units as unsigned numbers to compare with a table.
 * Conversions in the locale's charset depend on process state, so those tests create a CtypeLocale
 * before they convert anything. Cases that need UTF-8 are skipped when that locale cannot be
 * activated.
 */
#include "qor/osdep/IConv.h"

#include "qor/Exception.h"
#include "tests/qor/CtypeLocale.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace osdep = vyn::qor::osdep;
using vyn::qor::exception::InvalidLocale;
using vyn::qor::testing::CtypeLocale;
using vyn::qor::testing::kNoUtf8Locale;

namespace {

// The code of '?', which the lenient conversions write for what they cannot convert. It is a
// 32-bit number so that it can stand beside character codes in the expected vectors.
constexpr std::uint32_t kQuestionMark = 63;
// A name the conversions must refuse. Calls with empty input and the bound functions get it too,
// to show that they do not look at the name.
constexpr const char* kUnknownEncoding = "NO-SUCH-ENCODING-42";

// The explicit cast lets a braced list hold values that do not fit a signed wchar_t, such as
// 0x80000000, which would otherwise be an ill-formed narrowing.
wchar_t wide(std::uint32_t value) {
    return static_cast<wchar_t>(value);
}

// Unit values read as unsigned, whatever the signedness of char and wchar_t.
std::uint32_t unitValue(char unit) {
    // Without the step through unsigned char, a signed char holding 0xE9 would be sign-extended to
    // 0xFFFFFFE9 and would not match the expected 0xE9.
    return static_cast<unsigned char>(unit);
}
std::uint32_t unitValue(wchar_t unit) {
    return static_cast<std::uint32_t>(unit);
}

// Takes a half-open range, so two equal pointers give an empty vector. The element type selects
// the unitValue overload.
template <class T>
std::vector<std::uint32_t> unitValues(const T* first, const T* last) {
    std::vector<std::uint32_t> result;
    for (; first != last; ++first) {
        result.push_back(unitValue(*first));
    }
    return result;
}

// Converts with room for exactly `room` elements, followed by guard elements that must
// survive, and checks the returned count against the moved output end.
template <class Out, class In, class Convert>
std::vector<std::uint32_t> convertGuarded(const In& input, std::size_t room, Convert convert) {
    // No case expects '#' in its output, so a converted character written past the room shows up
    // as a changed guard.
    const auto guard = static_cast<Out>('#');
    std::vector<Out> output(room + 2, guard);
    // Goes in as the limit of the output and comes back as the position after the last element
    // written, so it has to be a variable the conversion can change.
    Out* end = output.data() + room;
    const std::uint32_t written =
        convert(input.data(), input.data() + input.size(), output.data(), end);
    EXPECT_EQ(written, static_cast<std::uint32_t>(end - output.data()));
    // The guards are checked at index room, not at the moved end, because a conversion may use
    // less than its room. With room 12 and three bytes written, end is at 3 and the guards are
    // still at 12 and 13.
    EXPECT_EQ(output[room], guard);
    EXPECT_EQ(output[room + 1], guard);
    return unitValues(output.data(), end);
}

// Out cannot be deduced and is named in the call. The lambda takes outLast by reference; by value,
// convertGuarded would compare the count with an end that never moved.
std::vector<std::uint32_t> toWide(const std::string& input, const char* encoding,
                                  std::size_t room) {
    return convertGuarded<wchar_t>(
        input, room, [encoding](auto first, auto last, auto out, auto& outLast) {
            return osdep::narrowToWide(first, last, encoding, out, outLast);
        });
}

std::vector<std::uint32_t> toNarrow(const std::vector<wchar_t>& input, const char* encoding,
                                    std::size_t room) {
    return convertGuarded<char>(input, room,
                                [encoding](auto first, auto last, auto out, auto& outLast) {
                                    return osdep::wideToNarrow(first, last, encoding, out, outLast);
                                });
}

// The input is a std::string so that its length, and not a NUL, ends the text. Expected units are
// numbers, which also allows values outside the range of char.
struct NarrowCase {
    const char* what;
    const char* encoding;
    std::string input;
    std::vector<std::uint32_t> expected;
};

// Each byte above 0x7F gives its own '?': 7F 80 FF becomes 0x7F, '?', '?'. Some literals are split
// after the escape because a following letter such as B would be read as another hexadecimal
// digit.
TEST(IConvNarrowToWide, AsciiEncodingsReplaceEveryHighByte) {
    CtypeLocale c("C");
    const NarrowCase cases[] = {
        {"plain text, locale charset", "", "abc", {'a', 'b', 'c'}},
        {"plain text, US-ASCII", "US-ASCII", "abc", {'a', 'b', 'c'}},
        {"high byte inside, locale charset",
         "",
         "A\xE9"
         "B",
         {'A', kQuestionMark, 'B'}},
        {"E9 41, US-ASCII",
         "US-ASCII",
         "\xE9"
         "A",
         {kQuestionMark, 'A'}},
        {"boundary bytes", "US-ASCII", "\x7F\x80\xFF", {0x7F, kQuestionMark, kQuestionMark}},
        {"an embedded NUL is text", "", std::string("a\0b", 3), {'a', 0, 'b'}},
    };
    for (const NarrowCase& test : cases) {
        SCOPED_TRACE(test.what);
        // Room for one wide character per input byte is enough, since no byte here gives more than
        // one.
        EXPECT_EQ(toWide(test.input, test.encoding, test.input.size()), test.expected);
    }
}

struct WideCase {
    const char* what;
    const char* encoding;
    std::vector<wchar_t> input;
    std::vector<std::uint32_t> expected;
};

// Where wchar_t is signed, 0x80000000 and -2 compare as less than 0x80, so a range check on the
// signed value would let them pass as ASCII. The last case has three such values around an 'a'
// that must survive.
TEST(IConvWideToNarrow, UnrepresentableCharactersBecomeOneQuestionMarkEach) {
    CtypeLocale c("C");
    const WideCase cases[] = {
        {"plain text, locale charset", "", {L'a', L'b', L'c'}, {'a', 'b', 'c'}},
        {"U+00E9, US-ASCII", "US-ASCII", {wide(0xE9)}, {kQuestionMark}},
        {"U+00E9 between letters, locale charset",
         "",
         {L'x', wide(0xE9), L'y'},
         {'x', kQuestionMark, 'y'}},
        {"boundary values",
         "US-ASCII",
         {wide(0x7F), wide(0x80), wide(0x10FFFF)},
         {0x7F, kQuestionMark, kQuestionMark}},
        {"beyond 31 bits and all bits set (negative where wchar_t is signed)",
         "US-ASCII",
         {wide(0x80000000u), L'a', wide(0xFFFFFFFFu), static_cast<wchar_t>(-2)},
         {kQuestionMark, 'a', kQuestionMark, kQuestionMark}},
    };
    for (const WideCase& test : cases) {
        SCOPED_TRACE(test.what);
        // Exactly sized (one byte per character here) and with the usual bound of four.
        EXPECT_EQ(toNarrow(test.input, test.encoding, test.expected.size()), test.expected);
        // Spare room must not change the result: three characters get twelve bytes here and still
        // fill three.
        EXPECT_EQ(toNarrow(test.input, test.encoding, 4 * test.input.size()), test.expected);
    }
}

// Running out of room is not an error: the conversion returns what fitted and drops the rest.
TEST(IConvOutputRoom, ConversionStopsAtTheEndOfTheOutput) {
    CtypeLocale c("C");
    struct RoomCase {
        std::size_t room;
        std::vector<std::uint32_t> expected;
    };
    // One table serves both directions because each of the four input characters gives one output
    // unit. With room 2, 'a' and the replacement for 0xE9 fit, while 'b' and 'c' are left out;
    // room 0 gives nothing.
    const RoomCase narrowCases[] = {{0, {}}, {1, {'a'}}, {2, {'a', kQuestionMark}}};
    for (const RoomCase& test : narrowCases) {
        SCOPED_TRACE("narrow to wide, room " + std::to_string(test.room));
        EXPECT_EQ(toWide("a\xE9"
                         "bc",
                         "US-ASCII", test.room),
                  test.expected);
    }
    const std::vector<wchar_t> input{L'a', wide(0xE9), L'b', L'c'};
    for (const RoomCase& test : narrowCases) {
        SCOPED_TRACE("wide to narrow, room " + std::to_string(test.room));
        EXPECT_EQ(toNarrow(input, "US-ASCII", test.room), test.expected);
    }
}

// Five calls are made with text and must throw; the same five are then made with empty input and
// must succeed. A new conversion form belongs in both halves.
TEST(IConvEncodingName, RefusedNameThrowsInvalidLocaleUnlessInputIsEmpty) {
    const char narrow[] = "abc";
    const wchar_t wideText[] = L"abc";
    wchar_t wideOut[4];
    char narrowOut[16];
    std::unique_ptr<char[]> exact;
    std::uint32_t exactLength = 0;

    // All five calls must report the same location, whichever function was entered. An exception
    // of another type is not caught here and fails the test by leaving it.
    const auto expectInvalidLocale = [](const auto& convert) {
        try {
            convert();
            ADD_FAILURE() << "no exception";
        } catch (const InvalidLocale& error) {
            EXPECT_EQ(error.line(), 71);
            EXPECT_STREQ(error.file(), "qor/osdep/IConv");
        }
    };
    expectInvalidLocale([&] {
        wchar_t* end = wideOut + 4;
        osdep::narrowToWide(narrow, narrow + 3, kUnknownEncoding, wideOut, end);
    });
    expectInvalidLocale([&] {
        char* end = narrowOut + 16;
        osdep::wideToNarrow(wideText, wideText + 3, kUnknownEncoding, narrowOut, end);
    });
    // The unique_ptr owns the array in case the call returns instead of throwing, so a failing
    // check does not leak as well.
    expectInvalidLocale(
        [&] { std::unique_ptr<wchar_t[]> r(osdep::narrowToWideNew(narrow, 3, kUnknownEncoding)); });
    expectInvalidLocale(
        [&] { std::unique_ptr<char[]> r(osdep::wideToNarrowNew(wideText, kUnknownEncoding)); });
    expectInvalidLocale([&] {
        static_cast<void>(
            osdep::wideToNarrowExact(wideText, wideText + 3, kUnknownEncoding, exact, exactLength));
    });

    // With nothing to convert no descriptor is opened, so the name is never judged.
    wchar_t* wideEnd = wideOut + 4;
    // The end starts four elements further on, so finding it at wideOut shows that the empty call
    // moved it back and did not just return zero.
    EXPECT_EQ(osdep::narrowToWide(narrow, narrow, kUnknownEncoding, wideOut, wideEnd), 0u);
    EXPECT_EQ(wideEnd, wideOut);
    char* narrowEnd = narrowOut + 16;
    EXPECT_EQ(osdep::wideToNarrow(wideText, wideText, kUnknownEncoding, narrowOut, narrowEnd), 0u);
    EXPECT_EQ(narrowEnd, narrowOut);
    // Even with nothing to convert the result is an array with a terminator, not a null pointer,
    // so callers can read element 0.
    std::unique_ptr<wchar_t[]> emptyWide(osdep::narrowToWideNew("", 5, kUnknownEncoding));
    EXPECT_EQ(emptyWide[0], L'\0');
    std::unique_ptr<char[]> emptyNarrow(osdep::wideToNarrowNew(L"", kUnknownEncoding));
    EXPECT_EQ(emptyNarrow[0], '\0');
    // The strict form also reports success for an empty range and supplies an array holding only
    // the terminator, which the check of exact[0] reads.
    EXPECT_TRUE(osdep::wideToNarrowExact(wideText, wideText, kUnknownEncoding, exact, exactLength));
    EXPECT_EQ(exactLength, 0u);
    EXPECT_EQ(exact[0], '\0');
}

// The bounds follow from the length alone, so the unknown name does not throw. Five wide
// characters give 5 * 4 = 20 bytes, and five bytes give 5 wide characters; neither figure includes
// a terminator.
TEST(IConvBounds, OneWideCharacterPerByteAndFourBytesPerWideCharacter) {
    const char narrow[] = "hello";
    const wchar_t wideText[] = L"hello";
    EXPECT_EQ(osdep::narrowToWideBound(narrow, narrow + 5, kUnknownEncoding), 5u);
    EXPECT_EQ(osdep::wideToNarrowBound(wideText, wideText + 5, kUnknownEncoding), 20u);
    EXPECT_EQ(osdep::wideToNarrowBound(wideText, wideText, ""), 0u);
}

TEST(IConvNew, NarrowToWideStopsAtTheFirstNulOrTheMaximum) {
    CtypeLocale c("C");
    struct Case {
        const char* text;
        std::uint32_t maxLength;
        std::vector<std::uint32_t> expected;
    };
    // The length used is the smaller of the maximum and the distance to the first NUL: "abc" with
    // 2 gives two characters, and "ab\0cd" with 5 also gives two. A null text counts as empty.
    const Case cases[] = {
        {"abc", 10, {'a', 'b', 'c'}}, {"abc", 2, {'a', 'b'}},       {"abc", 0, {}},
        {"ab\0cd", 5, {'a', 'b'}},    {"\xE9", 1, {kQuestionMark}}, {nullptr, 4, {}},
    };
    for (const Case& test : cases) {
        // A std::string cannot be built from a null pointer, so the null case gets a label of its
        // own.
        SCOPED_TRACE(std::string(test.text == nullptr ? "(null)" : test.text) + " max " +
                     std::to_string(test.maxLength));
        std::unique_ptr<wchar_t[]> result(osdep::narrowToWideNew(test.text, test.maxLength, ""));
        const std::size_t length = test.expected.size();
        EXPECT_EQ(unitValues(result.get(), result.get() + length), test.expected);
        // The expected units leave out the terminator, so it is checked separately, one element
        // past the text.
        EXPECT_EQ(result[length], L'\0');
    }

    // A maximum beyond the text must not read past its terminator (ASan watches this).
    const std::unique_ptr<char[]> exact(new char[2]{'z', '\0'});
    // This is the largest 32-bit maximum, so an output sized from it instead of from the text
    // would be enormous, or would wrap to zero once room for the terminator was added.
    std::unique_ptr<wchar_t[]> result(osdep::narrowToWideNew(exact.get(), 0xFFFFFFFFu, ""));
    EXPECT_EQ(result[0], L'z');
    EXPECT_EQ(result[1], L'\0');
}

TEST(IConvNew, RangeFormsTerminateTheOutput) {
    CtypeLocale c("C");
    const char narrow[] = "a\xE9z";
    // The range stops before the literal's own NUL. The fourth unit compared below must therefore
    // be a terminator the call added, not one it copied.
    std::unique_ptr<wchar_t[]> wideResult(osdep::narrowToWideNew(narrow, narrow + 3, "US-ASCII"));
    EXPECT_EQ(unitValues(wideResult.get(), wideResult.get() + 4),
              (std::vector<std::uint32_t>{'a', kQuestionMark, 'z', 0}));

    // The array ends in a NUL because it is used twice: as a range of three characters, and as
    // terminated text whose length the call has to find.
    const wchar_t wideText[] = {L'a', wide(0xE9), L'z', L'\0'};
    std::unique_ptr<char[]> narrowResult(osdep::wideToNarrowNew(wideText, wideText + 3, ""));
    EXPECT_STREQ(narrowResult.get(), "a?z");
    std::unique_ptr<char[]> terminated(osdep::wideToNarrowNew(wideText, "US-ASCII"));
    EXPECT_STREQ(terminated.get(), "a?z");
    // A null pointer is treated as empty text and still gives an array that can be read and freed.
    std::unique_ptr<char[]> fromNull(osdep::wideToNarrowNew(nullptr, ""));
    EXPECT_STREQ(fromNull.get(), "");
    std::unique_ptr<wchar_t[]> emptyRange(osdep::narrowToWideNew(narrow, narrow, ""));
    EXPECT_EQ(emptyRange[0], L'\0');
}

TEST(IConvUtf8Locale, LocaleCharsetIsReadWhenTheConversionRuns) {
    CtypeLocale utf8("C.UTF-8");
    // Without this exit the cases would run in a locale where these byte sequences are not
    // characters, and would fail for a reason unrelated to the conversion.
    if (!utf8.active()) {
        GTEST_SKIP() << kNoUtf8Locale;
    }
    // A complete sequence gives one character: C3 A9 carries the bits 3 and 0x29, and 3 * 64 +
    // 0x29 = 0xE9. In a broken sequence each byte is replaced alone, so E2 82 at the end gives two
    // '?'. The last case expects 0x1F600 in a single unit, which needs a wchar_t wider than 16
    // bits.
    const NarrowCase cases[] = {
        {"two-byte sequence", "", "\xC3\xA9", {0xE9}},
        {"truncated three-byte sequence at the end",
         "",
         "a\xE2\x82",
         {'a', kQuestionMark, kQuestionMark}},
        {"stray continuation byte", "", "\x82z", {kQuestionMark, 'z'}},
        {"four-byte sequence", "", "\xF0\x9F\x98\x80", {0x1F600}},
    };
    for (const NarrowCase& test : cases) {
        SCOPED_TRACE(test.what);
        EXPECT_EQ(toWide(test.input, test.encoding, test.input.size()), test.expected);
    }

    const std::vector<wchar_t> accented{wide(0xE9)};
    EXPECT_EQ(toNarrow(accented, "", 4), (std::vector<std::uint32_t>{0xC3, 0xA9}));
    // A character that no longer fits the room left becomes '?' inside the room.
    EXPECT_EQ(toNarrow(accented, "", 1), (std::vector<std::uint32_t>{kQuestionMark}));
    // UTF-8 has no form for a lone surrogate, so it becomes one '?' and the conversion goes on
    // with the next character.
    const std::vector<wchar_t> surrogate{wide(0xD800), L'a'};
    EXPECT_EQ(toNarrow(surrogate, "", 8), (std::vector<std::uint32_t>{kQuestionMark, 'a'}));
    // Values that need more than the four bytes per character reserved are cut to '?'.
    const std::vector<wchar_t> outsideUnicode{wide(0x7FFFFFFF)};
    EXPECT_EQ(toNarrow(outsideUnicode, "", 4), (std::vector<std::uint32_t>{kQuestionMark}));
}

// The expected text is read only when converts is true; refused cases leave it empty.
struct ExactCase {
    const char* what;
    std::vector<wchar_t> input;
    bool converts;
    std::string expected;
};

void expectExact(const ExactCase& test, const char* encoding = "") {
    SCOPED_TRACE(test.what);
    // Output and length start with recognisable values, so a refusal that replaced the array or
    // cleared the length would be noticed.
    std::unique_ptr<char[]> out(new char[1]{'x'});
    std::uint32_t length = 12345;
    const bool converted = osdep::wideToNarrowExact(
        test.input.data(), test.input.data() + test.input.size(), encoding, out, length);
    // A failed assertion leaves this helper but not the calling test, so the remaining cases still
    // run.
    ASSERT_EQ(converted, test.converts);
    if (converted) {
        // The string is built from the reported length, not up to a NUL, so a length that is too
        // long or too short fails the comparison.
        EXPECT_EQ(std::string(out.get(), length), test.expected);
        EXPECT_EQ(out[length], '\0');
    } else {
        // A refusal leaves the caller's objects alone.
        EXPECT_EQ(out[0], 'x');
        EXPECT_EQ(length, 12345u);
    }
}

// Where the lenient calls would write '?', the strict form returns false. An embedded NUL is
// refused although it is ASCII, because a reader of terminated text would stop at "a".
TEST(IConvExact, CLocaleAcceptsOnlyAscii) {
    CtypeLocale c("C");
    const ExactCase cases[] = {
        {"ASCII name", {L'l', L'i', L'b', L'.', L's', L'o'}, true, "lib.so"},
        {"U+00E9", {L'a', wide(0xE9)}, false, ""},
        {"value beyond 31 bits", {wide(0x80000000u)}, false, ""},
        {"embedded NUL", {L'a', L'\0', L'b'}, false, ""},
    };
    for (const ExactCase& test : cases) {
        expectExact(test);
    }
}

TEST(IConvExact, Utf8LocaleConvertsEveryCodePoint) {
    CtypeLocale utf8("C.UTF-8");
    if (!utf8.active()) {
        GTEST_SKIP() << kNoUtf8Locale;
    }
    // Two four-byte characters give eight bytes, exactly the bound of 4 * 2, so the terminator
    // needs room beyond it. 0x110000 is the first value after the last code point.
    const ExactCase cases[] = {
        {"U+00E9", {wide(0xE9)}, true, "\xC3\xA9"},
        {"four-byte characters fill the bound",
         {wide(0x1F600), wide(0x1F600)},
         true,
         "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
        {"surrogate", {wide(0xD800)}, false, ""},
        {"beyond the last code point", {wide(0x110000)}, false, ""},
        {"embedded NUL", {wide(0xE9), L'\0'}, false, ""},
    };
    for (const ExactCase& test : cases) {
        expectExact(test);
    }
}

// A stateful encoding needs more than four bytes for one character (shift sequences around it)
// and a closing shift back to ASCII: the strict form grows its output and emits that shift.
TEST(IConvExact, StatefulEncodingIsGrownAndReturnedToItsInitialState) {
    // The encoding is named explicitly, so this test needs no locale. Whether a converter for it
    // exists depends on the C library, hence the skip on InvalidLocale.
    const char* const encoding = "ISO-2022-JP";
    const std::vector<wchar_t> hiragana{wide(0x3042)};
    std::unique_ptr<char[]> out;
    std::uint32_t length = 0;
    try {
        ASSERT_TRUE(
            osdep::wideToNarrowExact(hiragana.data(), hiragana.data() + 1, encoding, out, length));
    } catch (const InvalidLocale&) {
        GTEST_SKIP() << "the C library has no " << encoding << " converter";
    }
    // One character takes eight bytes: three to shift in, two for the character and three to shift
    // back. That is twice the usual four, so an output of the usual size cannot hold it.
    EXPECT_EQ(std::string(out.get(), length), "\x1B$B$\"\x1B(B");
    EXPECT_EQ(out[length], '\0');
    expectExact({"not in the repertoire", {wide(0xE9)}, false, ""}, encoding);
}

} // namespace
