#include "qor/WideToUtf8.h"

#include "qor/Exception.h"
#include "tests/qor/Utf8TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace vyn::qor;
namespace ex = vyn::qor::exception;
using utf8test::bytesOf;
using utf8test::kForms;
using utf8test::thrownLine;
using utf8test::wideOf;

namespace {

constexpr const char* kFile = "qor/WideToUtf8";
constexpr char kSentinel = '\x5A';

std::string encodeAll(const std::wstring& text) {
    const std::unique_ptr<char[]> bytes(wideToUtf8New(text.data(), text.data() + text.size()));
    return std::string(bytes.get(), wideToUtf8Length(text.data(), text.data() + text.size()));
}

TEST(EncodeUtf8Char, EveryLengthClassBoundary) {
    for (const auto& form : kForms) {
        SCOPED_TRACE(utf8test::traceOf(form));
        const auto value = static_cast<wchar_t>(form.value);
        const auto length = static_cast<std::int32_t>(form.length);
        EXPECT_EQ(encodeUtf8Char(nullptr, nullptr, value, true), length);

        // Exactly enough room: the whole sequence, and not one byte more.
        std::vector<char> out(form.length + 1, kSentinel);
        EXPECT_EQ(encodeUtf8Char(out.data(), out.data() + form.length, value, false), length);
        EXPECT_EQ(std::string(out.data(), form.length), bytesOf(form));
        EXPECT_EQ(out[form.length], kSentinel);

        // One byte short: nothing written.
        std::vector<char> shortOut(form.length, kSentinel);
        EXPECT_EQ(encodeUtf8Char(shortOut.data(), shortOut.data() + form.length - 1, value, false),
                  kUtf8NoRoom);
        EXPECT_EQ(shortOut, std::vector<char>(form.length, kSentinel));
    }
}

TEST(EncodeUtf8Char, UpperHalfIsUnencodableOnEveryHost) {
    for (const std::uint32_t v : {0x80000000u, 0x80000001u, 0xDEADBEEFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(v);
        char out[6] = {kSentinel};
        const auto value = static_cast<wchar_t>(v);
        EXPECT_EQ(encodeUtf8Char(nullptr, nullptr, value, true), kUtf8Unencodable);
        EXPECT_EQ(encodeUtf8Char(out, out + sizeof out, value, false), kUtf8Unencodable);
        EXPECT_EQ(out[0], kSentinel);
    }
}

TEST(EncodeUtf8Char, NoOutputIsNoRoom) {
    char out[1];
    EXPECT_EQ(encodeUtf8Char(nullptr, nullptr, L'A', false), kUtf8NoRoom);
    EXPECT_EQ(encodeUtf8Char(out + 1, out, L'A', false), kUtf8NoRoom); // start beyond limit
}

TEST(WideToUtf8, RangeConversionsAgreeWithEachCharacter) {
    std::wstring text;
    std::string expected;
    for (const auto& form : kForms) {
        text.push_back(static_cast<wchar_t>(form.value));
        expected += bytesOf(form);
    }
    const auto* first = text.data();
    const auto* last = first + text.size();
    ASSERT_EQ(wideToUtf8Length(first, last), expected.size());
    EXPECT_EQ(encodeAll(text), expected);

    std::vector<char> out(expected.size() + 1, kSentinel);
    EXPECT_EQ(wideToUtf8(first, last, out.data(), out.data() + expected.size()), expected.size());
    EXPECT_EQ(std::string(out.data(), expected.size()), expected);
    EXPECT_EQ(out.back(), kSentinel);
}

TEST(WideToUtf8, UnencodableBecomesQuestionMark) {
    const std::wstring text = wideOf({0x41, 0x80000000u, 0xE9, 0xFFFFFFFFu});
    const auto* first = text.data();
    EXPECT_EQ(wideToUtf8Length(first, first + text.size()), 5u);
    EXPECT_EQ(encodeAll(text), "A?\xC3\xA9?");
    // A '?' fits where the sequence it replaces would not have been written at all.
    char out[1];
    const wchar_t* cursor = first + 1;
    EXPECT_EQ(wideToUtf8Partial(cursor, first + text.size(), out, out + 1), 1u);
    EXPECT_EQ(out[0], '?');
    EXPECT_EQ(cursor, first + 2);
}

TEST(WideToUtf8Length, MaximumKeepsWholeCharacters) {
    struct Case {
        std::uint32_t maxBytes;
        std::uint32_t expected;
    };
    const std::wstring text = wideOf({0x41, 0xE9, 0x20AC, 0x80000000u});
    const Case cases[] = {
        {0, 0},           // nothing fits
        {1, 1},           // the letter
        {2, 1},           // the e acute would be cut in half
        {3, 3},           // letter and e acute
        {5, 3},           // the euro sign needs three
        {6, 6},           // all but the unencodable
        {7, 7},           // the '?' counts one byte
        {4294967295u, 7}, // the default
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxBytes);
        EXPECT_EQ(wideToUtf8Length(text.data(), text.data() + text.size(), c.maxBytes), c.expected);
    }
    EXPECT_EQ(wideToUtf8Length(text.data(), text.data() + text.size()), 7u);
}

TEST(WideToUtf8, NulTerminatedForms) {
    EXPECT_EQ(wideToUtf8Length(L"A\u00E9"), 3u);
    EXPECT_EQ(wideToUtf8Length(static_cast<const wchar_t*>(nullptr)), 0u);
    const std::unique_ptr<char[]> text(wideToUtf8New(L"A\u20AC"));
    EXPECT_STREQ(text.get(), "A\xE2\x82\xAC");
    const std::unique_ptr<char[]> none(wideToUtf8New(static_cast<const wchar_t*>(nullptr)));
    EXPECT_EQ(none[0], '\0');
}

// Every operation treats a null, empty or inverted range as empty text and reads nothing:
// the inverted range starts one past the end of its array, where a read would be caught.
TEST(WideToUtf8, EmptyNullAndInvertedRanges) {
    const std::unique_ptr<wchar_t[]> text(new wchar_t[2]{L'A', L'B'});
    struct Case {
        const wchar_t* first;
        const wchar_t* last;
        const char* what;
    };
    const Case cases[] = {
        {text.get(), text.get(), "empty"},
        {nullptr, nullptr, "null"},
        {nullptr, text.get() + 2, "null first"},
        {text.get() + 2, text.get(), "inverted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(wideToUtf8Length(c.first, c.last), 0u);
        char out[4] = {kSentinel};
        EXPECT_EQ(wideToUtf8(c.first, c.last, out, out + sizeof out), 0u);
        const wchar_t* cursor = c.first;
        EXPECT_EQ(wideToUtf8Partial(cursor, c.last, out, out + sizeof out), 0u);
        EXPECT_EQ(cursor, c.first);
        EXPECT_EQ(out[0], kSentinel);
        const std::unique_ptr<char[]> encoded(wideToUtf8New(c.first, c.last));
        EXPECT_EQ(encoded[0], '\0');
    }
}

TEST(WideToUtf8Partial, StopsBeforeTheFirstCharacterThatDoesNotFit) {
    // 'A' (1) e-acute (2) euro (3) U+10348 (4) U+200000 (5) U+4000000 (6): 21 bytes.
    const std::wstring text = wideOf({0x41, 0xE9, 0x20AC, 0x10348, 0x200000, 0x4000000});
    const std::string all = encodeAll(text);
    const std::uint32_t ends[] = {0, 1, 3, 6, 10, 15, 21}; // byte offset after each character
    for (std::uint32_t limit = 1; limit <= all.size(); ++limit) {
        SCOPED_TRACE(limit);
        std::uint32_t characters = 0;
        while (characters + 1 < std::size(ends) && ends[characters + 1] <= limit) {
            ++characters;
        }
        std::vector<char> out(limit + 1, kSentinel);
        const wchar_t* cursor = text.data();
        const std::uint32_t written =
            wideToUtf8Partial(cursor, text.data() + text.size(), out.data(), out.data() + limit);
        EXPECT_EQ(written, ends[characters]);
        EXPECT_EQ(cursor, text.data() + characters);
        EXPECT_EQ(std::string(out.data(), written), all.substr(0, written));
        EXPECT_EQ(out[written], kSentinel);
    }
}

TEST(WideToUtf8Partial, BadOutputArgumentsThrow) {
    const std::wstring text = L"AB";
    char out[2];
    struct Case {
        char* start;
        const char* limit;
        const wchar_t* first;
        const char* what;
    };
    const Case cases[] = {
        {nullptr, out + 2, text.data(), "null output"},
        {nullptr, nullptr, text.data(), "null output and limit"},
        {out + 1, out, text.data(), "start beyond limit"},
        {out + 1, out, nullptr, "start beyond limit, null input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const wchar_t* cursor = c.first;
        EXPECT_EQ(
            thrownLine<ex::InvalidArgument>(
                kFile, [&] { (void)wideToUtf8Partial(cursor, text.data() + 2, c.start, c.limit); }),
            230);
        EXPECT_EQ(cursor, c.first);
        EXPECT_EQ(thrownLine<ex::InvalidArgument>(
                      kFile, [&] { (void)wideToUtf8(c.first, text.data() + 2, c.start, c.limit); }),
                  230);
    }
    // A full output is not an error: nothing more fits.
    const wchar_t* cursor = text.data();
    EXPECT_EQ(wideToUtf8Partial(cursor, text.data() + 2, out, out), 0u);
    EXPECT_EQ(cursor, text.data());
}

TEST(WideToUtf8, OutputTooSmallThrowsAndKeepsWhatWasWritten) {
    char out[2] = {kSentinel, kSentinel};
    const std::wstring eAcute = L"\u00E9";
    EXPECT_EQ(thrownLine<ex::BufferOverflow>(
                  kFile, [&] { (void)wideToUtf8(eAcute.data(), eAcute.data() + 1, out, out + 1); }),
              262);
    EXPECT_EQ(out[0], kSentinel);

    const std::wstring text = L"A\u00E9";
    EXPECT_EQ(thrownLine<ex::BufferOverflow>(
                  kFile, [&] { (void)wideToUtf8(text.data(), text.data() + 2, out, out + 2); }),
              262);
    EXPECT_EQ(out[0], 'A');
    EXPECT_EQ(out[1], kSentinel);
}

// The ASCII run is copied in blocks; a non-ASCII character at any offset of the block must
// still be encoded in place, and an output limit inside a block must be kept.
TEST(WideToUtf8, NonAsciiAtEveryOffsetOfAnAsciiRun) {
    for (std::size_t at = 0; at < 19; ++at) {
        SCOPED_TRACE(at);
        std::wstring text(18, L'x');
        text.insert(at, 1, L'\u00E9');
        std::string expected(18, 'x');
        expected.insert(at, "\xC3\xA9");
        EXPECT_EQ(encodeAll(text), expected);

        std::vector<char> out(at + 1, kSentinel);
        const wchar_t* cursor = text.data();
        EXPECT_EQ(wideToUtf8Partial(cursor, text.data() + text.size(), out.data(), out.data() + at),
                  at);
        EXPECT_EQ(cursor, text.data() + at);
        EXPECT_EQ(out[at], kSentinel);
    }
}

// What a careful encoder writes: one character at a time, each only if it fits in what is left,
// stopping at the first one that does not; an unencodable value is one '?'.
struct Careful {
    std::string bytes;
    std::size_t characters = 0;
};

Careful encodeCarefully(const std::wstring& text, std::size_t room) {
    Careful result;
    for (const wchar_t c : text) {
        char form[6];
        const std::int32_t length = encodeUtf8Char(form, form + sizeof form, c, false);
        const std::string bytes = length == kUtf8Unencodable
                                      ? std::string(1, '?')
                                      : std::string(form, static_cast<std::size_t>(length));
        if (bytes.size() > room - result.bytes.size()) {
            break;
        }
        result.bytes += bytes;
        ++result.characters;
    }
    return result;
}

// Text of `length` characters drawn from `values` in an order that mixes them without a period
// the encoder could line up with.
std::wstring mixedText(std::initializer_list<std::uint32_t> values, std::size_t length) {
    const std::vector<std::uint32_t> pool(values);
    std::wstring text;
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < length; ++i) {
        state = state * 1103515245u + 12345u;
        text.push_back(static_cast<wchar_t>(pool[(state >> 16) % pool.size()]));
    }
    return text;
}

// The encoder copies with unchecked stores while the room is known to be enough, checks each
// character near the end of the output, and switches loops where the text changes script;
// every output size, on texts long enough for several such stretches and of every mix of forms,
// must give what the careful encoder gives, and leave every byte after the count as it was. The
// whole-range conversion, which has the encoder inlined, writes the same and throws when not all
// of the text fits.
TEST(WideToUtf8Partial, AgreesWithACarefulEncoderAtEveryOutputSize) {
    struct Mix {
        const char* what;
        std::initializer_list<std::uint32_t> values;
    };
    const Mix mixes[] = {
        {"ASCII", {0x41, 0x20, 0x7F, 0x0}},
        {"two-byte", {0xE9, 0x80, 0x7FF}},
        {"three-byte", {0x20AC, 0x800, 0xFFFF}},
        {"four-byte", {0x1F600, 0x10000, 0x1FFFFF}},
        {"ASCII and two-byte", {0x41, 0x65, 0x20, 0xE9, 0xFC}},
        {"ASCII and three-byte", {0x41, 0x20, 0x65E5, 0x3002}},
        {"ASCII and four-byte", {0x21, 0x20, 0x1F600, 0x1F680}},
        {"every common form", {0x41, 0xE9, 0x20AC, 0x1F600}},
        {"long forms among common ones", {0x41, 0xE9, 0x20AC, 0x1F600, 0x200000, 0x7FFFFFFF}},
        {"unencodable among common ones", {0x41, 0x20AC, 0x1F600, 0x80000000u, 0xFFFFFFFFu}},
        {"long and unencodable only", {0x3FFFFFF, 0x4000000, 0x80000000u}},
    };
    const std::size_t lengths[] = {1, 2, 3, 4, 5, 7, 16, 65, 300};
    for (const Mix& mix : mixes) {
        for (const std::size_t length : lengths) {
            const std::wstring text = mixedText(mix.values, length);
            const std::size_t whole = encodeCarefully(text, SIZE_MAX).bytes.size();
            for (std::size_t room = 0; room <= whole + 4; ++room) {
                SCOPED_TRACE(std::string(mix.what) + ", " + std::to_string(length) +
                             " characters, room " + std::to_string(room));
                const Careful expected = encodeCarefully(text, room);
                std::vector<char> out(room + 8, kSentinel);
                const wchar_t* cursor = text.data();
                const std::uint32_t written = wideToUtf8Partial(cursor, text.data() + text.size(),
                                                                out.data(), out.data() + room);
                ASSERT_EQ(written, expected.bytes.size());
                ASSERT_EQ(cursor, text.data() + expected.characters);
                ASSERT_EQ(std::string(out.data(), written), expected.bytes);
                ASSERT_EQ(std::string(out.data() + written, out.size() - written),
                          std::string(out.size() - written, kSentinel));

                std::vector<char> wholeOut(room + 8, kSentinel);
                const auto convert = [&] {
                    return wideToUtf8(text.data(), text.data() + text.size(), wholeOut.data(),
                                      wholeOut.data() + room);
                };
                if (room >= whole) {
                    ASSERT_EQ(convert(), whole);
                } else {
                    ASSERT_EQ(thrownLine<ex::BufferOverflow>(kFile, [&] { (void)convert(); }), 262);
                }
                ASSERT_EQ(wholeOut, out);
            }
        }
    }
}

// What wideToUtf8Length must give: whole characters while they fit in `maxBytes`, each counted
// by encodeUtf8Char, an unencodable one as its '?'.
std::uint32_t lengthCarefully(const std::wstring& text, std::uint32_t maxBytes) {
    std::uint32_t total = 0;
    for (const wchar_t c : text) {
        const std::int32_t length = encodeUtf8Char(nullptr, nullptr, c, true);
        const auto bytes = static_cast<std::uint32_t>(length == kUtf8Unencodable ? 1 : length);
        if (bytes > maxBytes - total) {
            break;
        }
        total += bytes;
    }
    return total;
}

// wideToUtf8Length measures blocks of 64 characters without a branch per character while a
// block of six-byte forms would stay within the maximum, and one character at a time after
// that. Every form, unencodable values and those beyond 0x10FFFF included, at every place of
// texts that end anywhere around the blocks, and every maximum up to the whole length, must be
// measured as character by character.
TEST(WideToUtf8Length, AgreesWithEachCharacterAroundTheBlocks) {
    const std::initializer_list<std::uint32_t> values = {
        0x41,      0x7F,       0x80,        0x7FF,       0x800,      0xFFFF,
        0x10000,   0x10FFFF,   0x110000,    0x1FFFFF,    0x200000,   0x3FFFFFF,
        0x4000000, 0x7FFFFFFF, 0x80000000u, 0xC0000000u, 0xFFFFFFFFu};
    const std::size_t lengths[] = {0, 1, 63, 64, 65, 127, 128, 129, 200};
    for (const std::size_t length : lengths) {
        const std::wstring text = mixedText(values, length);
        const std::uint32_t whole = lengthCarefully(text, 4294967295u);
        for (std::uint32_t maxBytes = 0; maxBytes <= whole + 7; ++maxBytes) {
            SCOPED_TRACE(std::to_string(length) + " characters, at most " +
                         std::to_string(maxBytes));
            ASSERT_EQ(wideToUtf8Length(text.data(), text.data() + text.size(), maxBytes),
                      lengthCarefully(text, maxBytes));
        }
        EXPECT_EQ(wideToUtf8Length(text.data(), text.data() + text.size()), whole);
        // A maximum near the top of the 32-bit range, as the record size uses.
        EXPECT_EQ(wideToUtf8Length(text.data(), text.data() + text.size(), 0xFFFFFFFBu), whole);
    }
    for (const std::uint32_t value : values) {
        for (std::size_t at = 0; at < 130; ++at) {
            SCOPED_TRACE(testing::PrintToString(value) + " at " + std::to_string(at));
            std::wstring text(130, L'x');
            text[at] = static_cast<wchar_t>(value);
            const std::uint32_t expected = lengthCarefully(text, 4294967295u);
            EXPECT_EQ(wideToUtf8Length(text.data(), text.data() + text.size()), expected);
            EXPECT_EQ(encodeAll(text).size(), expected);
        }
    }
}

} // namespace
