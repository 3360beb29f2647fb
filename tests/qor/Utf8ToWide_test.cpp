#include "qor/Utf8ToWide.h"

#include "qor/Exception.h"
#include "qor/WideToUtf8.h"
#include "tests/qor/Utf8TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

using namespace vyn::qor;
namespace ex = vyn::qor::exception;
using utf8test::bytesOf;
using utf8test::kForms;
using utf8test::thrownLine;

namespace {

constexpr const char* kFile = "qor/Utf8ToWide";
constexpr wchar_t kSentinel = L'\x5A';

// The bytes in a heap block of exactly their size, so that a read past the end is caught by
// the address sanitizer instead of passing unseen.
class ExactBytes {
public:
    explicit ExactBytes(const std::string& bytes)
        : size_(bytes.size()), data_(new char[bytes.size() + (bytes.empty() ? 1 : 0)]) {
        std::memcpy(data_.get(), bytes.data(), bytes.size());
    }
    [[nodiscard]] const char* first() const { return data_.get(); }
    [[nodiscard]] const char* last() const { return data_.get() + size_; }
    [[nodiscard]] std::uint32_t size() const { return static_cast<std::uint32_t>(size_); }

private:
    std::size_t size_;
    std::unique_ptr<char[]> data_;
};

std::vector<std::uint32_t> valuesOf(const wchar_t* text, std::size_t n) {
    std::vector<std::uint32_t> values;
    for (std::size_t i = 0; i < n; ++i) {
        values.push_back(static_cast<std::uint32_t>(text[i]));
    }
    return values;
}

// Decodes through every whole-range entry point and checks that they agree; returns the
// values. Any exception escapes to the caller.
std::vector<std::uint32_t> decodeAll(const ExactBytes& in) {
    const std::uint32_t count = utf8ToWideLength(in.first(), in.last());
    std::vector<wchar_t> out(count + 1, kSentinel);
    EXPECT_EQ(utf8ToWide(in.first(), in.last(), out.data(), out.data() + count), count);
    EXPECT_EQ(out[count], kSentinel);

    const std::unique_ptr<wchar_t[]> fresh(utf8ToWideNew(in.first(), in.size()));
    EXPECT_EQ(fresh[count], L'\0');
    EXPECT_EQ(valuesOf(fresh.get(), count), valuesOf(out.data(), count));

    std::vector<std::uint32_t> stepped;
    for (const char* p = in.first(); p != in.last();) {
        wchar_t cell = kSentinel;
        p = decodeUtf8Next(p, in.last(), cell);
        stepped.push_back(static_cast<std::uint32_t>(cell));
    }
    EXPECT_EQ(stepped, valuesOf(out.data(), count));
    return stepped;
}

TEST(DecodeUtf8, EveryLengthClassBoundary) {
    for (const auto& form : kForms) {
        SCOPED_TRACE(utf8test::traceOf(form));
        const ExactBytes in(bytesOf(form));
        wchar_t cell = kSentinel;
        EXPECT_EQ(decodeUtf8Char(cell, in.first(), false), form.length);
        EXPECT_EQ(static_cast<std::uint32_t>(cell), form.value);
        cell = kSentinel;
        EXPECT_EQ(decodeUtf8Char(cell, in.first(), true), form.length);
        EXPECT_EQ(cell, L'\0');

        EXPECT_EQ(decodeAll(in), std::vector<std::uint32_t>{form.value});
        wchar_t next = kSentinel;
        EXPECT_EQ(decodeUtf8Next(in.first(), in.last(), next), in.last());
    }
}

struct Malformed {
    std::string bytes;
    std::int32_t line;
    const char* what;
};

const Malformed kMalformed[] = {
    {"\xC0\x80", 61, "overlong NUL"},
    {"\xC1\xBF", 61, "overlong two-byte lead C1"},
    {"\x80", 61, "lone continuation byte"},
    {"\xBF", 61, "last continuation byte"},
    {"A\xC3\xA9\x80", 61, "continuation byte after valid text"},
    {"\xC3\x41", 61, "two-byte lead followed by ASCII"},
    {std::string("\xC3\0", 2), 61, "two-byte lead followed by NUL"},
    {"\xC3\xC3\xA9", 61, "two-byte lead followed by a lead"},
    {"\xE0\x80\x80", 75, "overlong three-byte NUL"},
    {"\xE0\x9F\xBF", 75, "overlong 7FF in three bytes"},
    {"\xE1\x41\x80", 75, "bad second byte of three"},
    {"\xE1\x80\x41", 75, "bad third byte of three"},
    {"\xF0\x80\x80\x80", 94, "overlong four-byte NUL"},
    {"\xF0\x8F\xBF\xBF", 94, "overlong FFFF in four bytes"},
    {"\xF1\x80\x80\xC0", 94, "bad last byte of four"},
    {"\xF8\x80\x80\x80\x80", 136, "overlong five-byte NUL"},
    {"\xF8\x87\xBF\xBF\xBF", 136, "overlong 1FFFFF in five bytes"},
    {"\xF9\x80\x80\x80\x7F", 136, "bad last byte of five"},
    {"\xFC\x80\x80\x80\x80\x80", 136, "overlong six-byte NUL"},
    {"\xFC\x83\xBF\xBF\xBF\xBF", 136, "overlong 3FFFFFF in six bytes"},
    {std::string("\xFD\xBF\xBF\xBF\xBF\0", 6), 136, "six-byte form ended by NUL"},
    {"\xFE", 150, "lead FE"},
    {"\xFF", 150, "lead FF"},
    {"\xFE\x80\x80\x80\x80\x80\x80", 150, "FE followed by continuation bytes"},
};

TEST(DecodeUtf8, EveryMalformedFormThrowsItsLine) {
    for (const Malformed& m : kMalformed) {
        SCOPED_TRACE(m.what);
        const ExactBytes in(m.bytes);
        const auto* first = in.first();
        const auto* last = in.last();
        EXPECT_EQ(
            thrownLine<ex::InvalidSequence>(kFile, [&] { (void)utf8ToWideLength(first, last); }),
            m.line);
        EXPECT_EQ(thrownLine<ex::InvalidSequence>(kFile,
                                                  [&] {
                                                      wchar_t out[8];
                                                      (void)utf8ToWide(first, last, out, out + 8);
                                                  }),
                  m.line);
        EXPECT_EQ(thrownLine<ex::InvalidSequence>(
                      kFile, [&] { delete[] utf8ToWideNew(first, in.size()); }),
                  m.line);
        EXPECT_EQ(thrownLine<ex::InvalidSequence>(kFile,
                                                  [&] {
                                                      for (const char* p = first; p != last;) {
                                                          wchar_t cell;
                                                          p = decodeUtf8Next(p, last, cell);
                                                      }
                                                  }),
                  m.line);
        // Without an end bound the decoder reads just as far, provided a terminator follows.
        const std::string terminated = m.bytes + '\0';
        const char* p = terminated.data();
        EXPECT_EQ(thrownLine<ex::InvalidSequence>(kFile,
                                                  [&] {
                                                      wchar_t cell;
                                                      while (*p != '\0') {
                                                          p += decodeUtf8Char(cell, p, false);
                                                      }
                                                  }),
                  m.line);
    }
}

// Inside longer text the decoder takes other paths than for a lone sequence (ASCII in blocks,
// whole words per sequence); a malformed sequence after any run of ASCII, and after other
// multi-byte text, must still raise its own line.
TEST(DecodeUtf8, MalformedFormsInsideLongText) {
    std::string tail;
    while (tail.size() < 64) {
        tail += "ab\xC3\xA9 \xE2\x82\xAC";
    }
    for (const Malformed& m : kMalformed) {
        for (const char* before : {"", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x90\x8D\x88"}) {
            for (std::size_t run = 0; run < 10; ++run) {
                SCOPED_TRACE(std::string(m.what) + " after " + std::to_string(run) + " ASCII");
                const ExactBytes in(std::string(before) + std::string(run, 'x') + m.bytes + tail);
                EXPECT_EQ(thrownLine<ex::InvalidSequence>(
                              kFile, [&] { (void)utf8ToWideLength(in.first(), in.last()); }),
                          m.line);
                std::vector<wchar_t> out(in.size());
                EXPECT_EQ(thrownLine<ex::InvalidSequence>(kFile,
                                                          [&] {
                                                              (void)utf8ToWide(
                                                                  in.first(), in.last(), out.data(),
                                                                  out.data() + out.size());
                                                          }),
                          m.line);
            }
        }
    }
}

// A sequence cut short by `last` is an error even when the bytes after `last` would complete
// it. The cut text lies in a block of exactly its size, so a read past `last` is caught.
TEST(DecodeUtf8, SequenceCutShortByTheEndOfTheRange) {
    for (const auto& form : kForms) {
        for (std::uint32_t cut = 1; cut < form.length; ++cut) {
            SCOPED_TRACE(utf8test::traceOf(form) + " cut after " + std::to_string(cut));
            const ExactBytes in("ab" + bytesOf(form).substr(0, cut));
            const auto* first = in.first();
            const auto* last = in.last();
            EXPECT_EQ(thrownLine<ex::InvalidSequence>(kFile,
                                                      [&] { (void)utf8ToWideLength(first, last); }),
                      171);
            EXPECT_EQ(thrownLine<ex::InvalidSequence>(
                          kFile, [&] { delete[] utf8ToWideNew(first, in.size()); }),
                      171);
            wchar_t out[8] = {kSentinel, kSentinel, kSentinel};
            EXPECT_EQ(thrownLine<ex::InvalidSequence>(
                          kFile, [&] { (void)utf8ToWide(first, last, out, out + 8); }),
                      171);
            EXPECT_EQ(out[1], L'b'); // what came before the cut sequence was written
            EXPECT_EQ(out[2], kSentinel);
            const char* cursor = first;
            EXPECT_EQ(thrownLine<ex::InvalidSequence>(
                          kFile, [&] { (void)utf8ToWidePartial(cursor, last, out, out + 8); }),
                      171);
            EXPECT_EQ(cursor, first);
            wchar_t cell = kSentinel;
            EXPECT_EQ(thrownLine<ex::InvalidSequence>(
                          kFile, [&] { (void)decodeUtf8Next(first + 2, last, cell); }),
                      322);
            EXPECT_EQ(cell, L'\0');
        }
    }
}

// A lead byte that cannot start a sequence is reported as such even when it is the last byte.
TEST(DecodeUtf8, InvalidLeadAtTheEndIsNotATruncation) {
    const Malformed cases[] = {
        {"\xC0", 61, "overlong lead C0"},
        {"\x80", 61, "continuation byte"},
        {"\xFE", 150, "lead FE"},
        {"\xFF", 150, "lead FF"},
    };
    for (const Malformed& c : cases) {
        SCOPED_TRACE(c.what);
        const ExactBytes in(c.bytes);
        EXPECT_EQ(thrownLine<ex::InvalidSequence>(
                      kFile, [&] { (void)utf8ToWideLength(in.first(), in.last()); }),
                  c.line);
        wchar_t cell;
        EXPECT_EQ(thrownLine<ex::InvalidSequence>(
                      kFile, [&] { (void)decodeUtf8Next(in.first(), in.last(), cell); }),
                  c.line);
    }
}

TEST(DecodeUtf8Char, NullLeadIsEmptyText) {
    wchar_t cell = kSentinel;
    EXPECT_EQ(decodeUtf8Char(cell, nullptr, false), 0u);
    EXPECT_EQ(cell, L'\0');
}

TEST(Utf8ToWide, EmbeddedNulIsACharacter) {
    const ExactBytes in(std::string("a\0\xC3\xA9", 4));
    EXPECT_EQ(decodeAll(in), (std::vector<std::uint32_t>{0x61, 0, 0xE9}));
}

// Every operation treats a null, empty or inverted range as empty text and reads nothing:
// the inverted range starts one past the end of its block, where a read would be caught.
TEST(Utf8ToWide, EmptyNullAndInvertedRanges) {
    const ExactBytes text("ab");
    struct Case {
        const char* first;
        const char* last;
        const char* what;
    };
    const Case cases[] = {
        {text.first(), text.first(), "empty"},
        {nullptr, nullptr, "null"},
        {nullptr, text.last(), "null first"},
        {text.last(), text.first(), "inverted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(utf8ToWideLength(c.first, c.last), 0u);
        wchar_t out[2] = {kSentinel};
        EXPECT_EQ(utf8ToWide(c.first, c.last, out, out + 2), 0u);
        const char* cursor = c.first;
        EXPECT_EQ(utf8ToWidePartial(cursor, c.last, out, out + 2), 0u);
        EXPECT_EQ(cursor, c.first);
        EXPECT_EQ(out[0], kSentinel);
        wchar_t cell = kSentinel;
        EXPECT_EQ(decodeUtf8Next(c.first, c.last, cell), c.first);
        EXPECT_EQ(cell, L'\0');
    }
    const std::unique_ptr<wchar_t[]> none(utf8ToWideNew(nullptr, 5));
    EXPECT_EQ(none[0], L'\0');
    const std::unique_ptr<wchar_t[]> empty(utf8ToWideNew(text.first(), 0));
    EXPECT_EQ(empty[0], L'\0');
}

TEST(Utf8ToWidePartial, SmallOutputLimits) {
    // a, e acute, euro, U+10348, U+200000, U+4000000: six characters in 21 bytes.
    const std::string bytes = "a\xC3\xA9\xE2\x82\xAC\xF0\x90\x8D\x88\xF8\x88\x80\x80\x80"
                              "\xFC\x84\x80\x80\x80\x80";
    const std::uint32_t values[] = {0x61, 0xE9, 0x20AC, 0x10348, 0x200000, 0x4000000};
    const std::uint32_t ends[] = {1, 3, 6, 10, 15, 21}; // byte offset after each character
    const ExactBytes in(bytes);
    for (std::uint32_t limit = 1; limit <= 7; ++limit) {
        SCOPED_TRACE(limit);
        const std::uint32_t expected = limit < 6 ? limit : 6;
        std::vector<wchar_t> out(limit + 1, kSentinel);
        const char* cursor = in.first();
        EXPECT_EQ(utf8ToWidePartial(cursor, in.last(), out.data(), out.data() + limit), expected);
        EXPECT_EQ(cursor, in.first() + ends[expected - 1]);
        EXPECT_EQ(valuesOf(out.data(), expected),
                  std::vector<std::uint32_t>(values, values + expected));
        EXPECT_EQ(out[expected], kSentinel);
    }
}

TEST(Utf8ToWidePartial, BadOutputArgumentsThrow) {
    const ExactBytes in("ab");
    wchar_t out[2];
    struct Case {
        wchar_t* start;
        const wchar_t* limit;
        const char* first;
        const char* what;
    };
    const Case cases[] = {
        {nullptr, out + 2, in.first(), "null output"},
        {nullptr, nullptr, in.first(), "null output and limit"},
        {out + 1, out, in.first(), "start beyond limit"},
        {out + 1, out, nullptr, "start beyond limit, null input"},
        {out + 1, out, in.last(), "start beyond limit, empty input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const char* cursor = c.first;
        EXPECT_EQ(thrownLine<ex::InvalidArgument>(
                      kFile, [&] { (void)utf8ToWidePartial(cursor, in.last(), c.start, c.limit); }),
                  272);
        EXPECT_EQ(cursor, c.first);
        EXPECT_EQ(thrownLine<ex::InvalidArgument>(
                      kFile, [&] { (void)utf8ToWide(c.first, in.last(), c.start, c.limit); }),
                  272);
    }
    // A full output is not an error: nothing more fits.
    const char* cursor = in.first();
    EXPECT_EQ(utf8ToWidePartial(cursor, in.last(), out, out), 0u);
    EXPECT_EQ(cursor, in.first());
}

TEST(Utf8ToWide, OutputTooSmallThrowsAndKeepsWhatWasWritten) {
    const ExactBytes in("ab\xC3\xA9");
    wchar_t out[3] = {kSentinel, kSentinel, kSentinel};
    EXPECT_EQ(thrownLine<ex::BufferOverflow>(
                  kFile, [&] { (void)utf8ToWide(in.first(), in.last(), out, out + 2); }),
              298);
    EXPECT_EQ(out[0], L'a');
    EXPECT_EQ(out[1], L'b');
    EXPECT_EQ(out[2], kSentinel);
}

// The ASCII run is tested in blocks; a non-ASCII sequence at any offset of a block, and an
// output limit inside a block, must be honoured.
TEST(Utf8ToWide, NonAsciiAtEveryOffsetOfAnAsciiRun) {
    for (std::size_t at = 0; at < 19; ++at) {
        SCOPED_TRACE(at);
        std::string bytes(18, 'x');
        bytes.insert(at, "\xC3\xA9");
        std::vector<std::uint32_t> expected(18, 'x');
        expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(at), 0xE9);
        const ExactBytes in(bytes);
        EXPECT_EQ(decodeAll(in), expected);

        std::vector<wchar_t> out(at + 1, kSentinel);
        const char* cursor = in.first();
        EXPECT_EQ(utf8ToWidePartial(cursor, in.last(), out.data(), out.data() + at), at);
        EXPECT_EQ(cursor, in.first() + at);
        EXPECT_EQ(out[at], kSentinel);
    }
}

// Text mixing ASCII runs of every length with every form, decoded into more room than it
// needs and into every smaller room: the decoder agrees with decoding one sequence at a time,
// and no element after the ones it reports is touched, whichever path a character took.
// The decoder's block forms: the one this build takes, and both block widths by name, so that
// the form a target takes is tested on every host.
using Partial = std::uint32_t (*)(const char*&, const char*, wchar_t*, const wchar_t*);
struct DecoderForm {
    const char* name;
    Partial partial;
};
const DecoderForm kDecoderForms[] = {
    {"Built", utf8ToWidePartial},
    {"FourByteBlocks", detail::utf8ToWidePartialBy<std::uint32_t>},
    {"EightByteBlocks", detail::utf8ToWidePartialBy<std::uint64_t>},
};
void PrintTo(const DecoderForm& form, std::ostream* os) {
    *os << form.name;
}
class DecoderFormTest : public testing::TestWithParam<DecoderForm> {};
INSTANTIATE_TEST_SUITE_P(Forms, DecoderFormTest, testing::ValuesIn(kDecoderForms),
                         [](const testing::TestParamInfo<DecoderForm>& form) {
                             return std::string(form.param.name);
                         });

TEST_P(DecoderFormTest, MixedTextLeavesTheRestOfTheOutputUntouched) {
    const Partial partial = GetParam().partial;
    constexpr std::size_t kSpare = 64;
    std::mt19937 random(20261230u);
    for (int round = 0; round < 120; ++round) {
        std::string bytes;
        const std::size_t size = 1 + random() % 160u;
        while (bytes.size() < size) {
            if (random() % 2u == 0) {
                bytes += std::string(1 + random() % 12u, static_cast<char>('a' + random() % 26u));
            } else {
                bytes += bytesOf(kForms[random() % std::size(kForms)]);
            }
        }
        SCOPED_TRACE(testing::PrintToString(bytes));
        const ExactBytes in(bytes);
        const std::vector<std::uint32_t> expected = decodeAll(in);
        const auto count = static_cast<std::uint32_t>(expected.size());
        for (std::uint32_t room = 0; room <= count; ++room) {
            std::vector<wchar_t> out(room + kSpare, kSentinel);
            const bool all = room == count;
            // The whole conversion gets the spare elements as room too.
            const wchar_t* limit = out.data() + (all ? out.size() : room);
            const char* cursor = in.first();
            const std::uint32_t written = partial(cursor, in.last(), out.data(), limit);
            ASSERT_EQ(written, room);
            EXPECT_EQ(valuesOf(out.data(), written),
                      std::vector<std::uint32_t>(expected.begin(), expected.begin() + room));
            EXPECT_EQ(std::count(out.begin() + room, out.end(), kSentinel),
                      static_cast<std::ptrdiff_t>(kSpare));
            if (all) {
                EXPECT_EQ(cursor, in.last());
            }
        }
    }
}

// Latin text switches between ASCII and two-byte forms at random, and the decoder takes such
// text a block of four or eight bytes at a time. Dense random mixes of the two, with every two-byte
// value class and, in most rounds, one malformed or longer form put between two characters, must
// decode as one sequence at a time does: the same values, the same line for the first fault, the
// characters before it written and nothing after them touched.
TEST_P(DecoderFormTest, RandomMixOfAsciiAndTwoByteForms) {
    const Partial partial = GetParam().partial;
    struct Insert {
        const char* bytes;
        std::int32_t line; // 0: a valid form
    };
    const Insert inserts[] = {
        {"\xC0\x80", 61},    {"\xC1\xBF", 61},        {"\x80", 61},
        {"\xBF\xBF", 61},    {"\xC3\x61", 61},        {"\xC3\xC3\xA9", 61},
        {"\xDF\xC0", 61},    {"\xE2\x82\x61", 75},    {"\xFF", 150},
        {"\xE2\x82\xAC", 0}, {"\xF0\x90\x8D\x88", 0}, {"\xC2\x80", 0},
    };
    std::mt19937 random(20261231u);
    for (int round = 0; round < 400; ++round) {
        std::string bytes;
        std::vector<std::uint32_t> expected;
        const std::size_t characters = 1 + random() % 120u;
        const std::size_t insertAt = random() % (characters + 1);
        const Insert& insert = inserts[random() % std::size(inserts)];
        const bool inserting = round % 4 != 0;
        std::int32_t line = 0;
        for (std::size_t c = 0; c <= characters; ++c) {
            if (inserting && c == insertAt && line == 0) {
                bytes += insert.bytes;
                line = insert.line;
                if (line == 0) {
                    wchar_t cell = 0;
                    (void)decodeUtf8Next(insert.bytes, insert.bytes + std::strlen(insert.bytes),
                                         cell);
                    expected.push_back(static_cast<std::uint32_t>(cell));
                }
            }
            if (c == characters) {
                break;
            }
            // ASCII four times in five; two-byte values spread over their whole range.
            const auto v = static_cast<std::uint32_t>(
                random() % 5u != 0 ? 0x20u + random() % 0x5Fu : 0x80u + random() % 0x780u);
            wchar_t one[] = {static_cast<wchar_t>(v)};
            char encoded[4] = {};
            const std::uint32_t n = wideToUtf8(one, one + 1, encoded, encoded + sizeof encoded);
            bytes.append(encoded, n);
            if (line == 0) {
                expected.push_back(v);
            }
        }
        // Enough text after any fault that it is never a truncation.
        bytes += "    ";
        if (line == 0) {
            expected.insert(expected.end(), 4, 0x20u);
        }
        SCOPED_TRACE(testing::PrintToString(bytes));
        const ExactBytes in(bytes);
        std::vector<wchar_t> out(in.size() + 1, kSentinel);
        const wchar_t* limit = out.data() + in.size();
        const char* cursor = in.first();
        if (line == 0) {
            EXPECT_EQ(decodeAll(in), expected);
            const std::uint32_t written = partial(cursor, in.last(), out.data(), limit);
            EXPECT_EQ(cursor, in.last());
            EXPECT_EQ(valuesOf(out.data(), written), expected);
            continue;
        }
        EXPECT_EQ(thrownLine<ex::InvalidSequence>(
                      kFile, [&] { (void)partial(cursor, in.last(), out.data(), limit); }),
                  line);
        EXPECT_EQ(cursor, in.first());
        EXPECT_EQ(valuesOf(out.data(), expected.size()), expected);
        EXPECT_EQ(std::count(out.begin() + static_cast<std::ptrdiff_t>(expected.size()), out.end(),
                             kSentinel),
                  static_cast<std::ptrdiff_t>(out.size() - expected.size()));
    }
}

// The count of [in.first(), in.last()) or the line of the InvalidSequence it raised (0 for
// none), by utf8ToWideLength and by stepping with decodeUtf8Next, whose line for a sequence
// cut short by the end is read as utf8ToWideLength's.
struct Outcome {
    std::uint32_t count;
    std::int32_t line;
};

using Length = std::uint32_t (*)(const char*, const char*);

Outcome countWhole(Length length, const ExactBytes& in) {
    try {
        return {length(in.first(), in.last()), 0};
    } catch (const ex::InvalidSequence& e) {
        EXPECT_STREQ(e.file(), kFile);
        return {0, e.line()};
    }
}

Outcome countByStepping(const ExactBytes& in) {
    std::uint32_t count = 0;
    try {
        for (const char* p = in.first(); p != in.last(); ++count) {
            wchar_t cell;
            p = decodeUtf8Next(p, in.last(), cell);
        }
    } catch (const ex::InvalidSequence& e) {
        return {0, e.line() == 322 ? 171 : e.line()};
    }
    return {count, 0};
}

void expectSameOutcome(Length length, const ExactBytes& in) {
    const Outcome expected = countByStepping(in);
    const Outcome counted = countWhole(length, in);
    EXPECT_EQ(counted.line, expected.line);
    EXPECT_EQ(counted.count, expected.count);
}

// The counting pass's forms, as the decoder's.
struct CounterForm {
    const char* name;
    Length length;
};
void PrintTo(const CounterForm& form, std::ostream* os) {
    *os << form.name;
}
const CounterForm kCounterForms[] = {
    {"Built", utf8ToWideLength},
    {"FourByteBlocks", detail::utf8ToWideLengthBy<std::uint32_t>},
    {"EightByteBlocks", detail::utf8ToWideLengthBy<std::uint64_t>},
};
class CounterFormTest : public testing::TestWithParam<CounterForm> {};
INSTANTIATE_TEST_SUITE_P(Forms, CounterFormTest, testing::ValuesIn(kCounterForms),
                         [](const testing::TestParamInfo<CounterForm>& form) {
                             return std::string(form.param.name);
                         });

// utf8ToWideLength validates and counts a word of bytes at a time with word operations, carries an
// unfinished sequence into the next block, and leaves what a block cannot take, and a sequence
// that runs on past the last whole block, to a careful count that starts at the sequence's
// lead. Every valid, malformed and cut form, after every length of valid text whose last
// sequence may straddle a block, at the end of the text or before more of it, must be counted
// or reported exactly as stepping one sequence at a time does.
TEST_P(CounterFormTest, AgreesWithSteppingAtEveryPlaceInABlock) {
    std::vector<std::string> pieces;
    for (const auto& form : kForms) {
        const std::string bytes = bytesOf(form);
        pieces.push_back(bytes);
        for (std::uint32_t cut = 1; cut < form.length; ++cut) {
            pieces.push_back(bytes.substr(0, cut));
        }
    }
    for (const Malformed& m : kMalformed) {
        pieces.push_back(m.bytes);
    }
    const char* const befores[] = {"", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x90\x8D\x88",
                                   "\xE0\xA0\x80\xF0\x90\x80\x80"};
    const char* const afters[] = {"", "z", "\xC3\xA9xyz", "\xE2\x82\xAC abcdefgh\xF4\x8F\xBF\xBF"};
    for (const std::string& piece : pieces) {
        for (const char* before : befores) {
            for (std::size_t run = 0; run < 26; ++run) {
                for (const char* after : afters) {
                    const std::string bytes = before + std::string(run, 'x') + piece + after;
                    SCOPED_TRACE(testing::PrintToString(bytes));
                    expectSameOutcome(GetParam().length, ExactBytes(bytes));
                }
            }
        }
    }
}

// Random text of every form, from one to six bytes, with now and then a fault, in lengths that
// end anywhere in a block.
TEST_P(CounterFormTest, AgreesWithSteppingOnRandomText) {
    const std::uint32_t classes[][2] = {{0x20, 0x7E},          {0x80, 0x7FF},
                                        {0x800, 0xFFFF},       {0x10000, 0x1FFFFF},
                                        {0x200000, 0x3FFFFFF}, {0x4000000, 0x7FFFFFFF}};
    // Mostly the common forms, which the blocks take; five and six bytes now and then.
    const std::uint32_t weights[] = {50, 20, 15, 10, 3, 2};
    const char* const faults[] = {"\x80",     "\xC1\x80", "\xE0\x9F\x80", "\xF0\x8F\x80\x80",
                                  "\xED\x41", "\xF8\x80", "\xFE",         "\xC3"};
    std::mt19937 random(20261230u);
    std::discrete_distribution<std::size_t> pick(std::begin(weights), std::end(weights));
    for (int round = 0; round < 3000; ++round) {
        std::string bytes;
        const std::size_t characters = random() % 90u;
        for (std::size_t c = 0; c < characters; ++c) {
            if (random() % 64u == 0) {
                bytes += faults[random() % std::size(faults)];
                continue;
            }
            const auto* range = classes[pick(random)];
            const wchar_t one[] = {
                static_cast<wchar_t>(range[0] + random() % (range[1] - range[0] + 1))};
            char encoded[6];
            bytes.append(encoded, wideToUtf8(one, one + 1, encoded, encoded + sizeof encoded));
        }
        SCOPED_TRACE(testing::PrintToString(bytes));
        expectSameOutcome(GetParam().length, ExactBytes(bytes));
    }
}

// Values drawn from every length class survive encoding and decoding unchanged, and the
// measured sizes match what the conversions produce.
TEST(Utf8RoundTrip, GeneratedValuesOfEveryLengthClass) {
    const std::uint32_t classes[][2] = {{0x0, 0x7F},           {0x80, 0x7FF},
                                        {0x800, 0xFFFF},       {0x10000, 0x1FFFFF},
                                        {0x200000, 0x3FFFFFF}, {0x4000000, 0x7FFFFFFF}};
    std::mt19937 random(20240611u);
    std::wstring text;
    std::vector<std::uint32_t> values;
    for (int i = 0; i < 20000; ++i) {
        const auto& range = classes[random() % 6u];
        // Plain modulo keeps the sequence identical with every standard library.
        const auto v = static_cast<std::uint32_t>(range[0] + random() % (range[1] - range[0] + 1));
        values.push_back(v);
        text.push_back(static_cast<wchar_t>(v));
    }
    const std::uint32_t size = wideToUtf8Length(text.data(), text.data() + text.size());
    const std::unique_ptr<char[]> bytes(wideToUtf8New(text.data(), text.data() + text.size()));
    EXPECT_EQ(bytes[size], '\0');
    const ExactBytes encoded(std::string(bytes.get(), size));
    EXPECT_EQ(decodeAll(encoded), values);
}

} // namespace
