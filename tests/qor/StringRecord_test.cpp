#include "qor/Exception.h"
#include "qor/StringBase.h"
#include "qor/WideToUtf8.h"

#include "tests/qor/StringTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

using namespace vyn::qor;
using namespace vyn::qor::testing;

using Bytes = std::vector<std::uint8_t>;

bool hostIsLittleEndian() {
    const std::uint32_t one = 1;
    std::uint8_t first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// The length field as the record stores it on a little-endian processor.
Bytes lengthField(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
}
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

template <class S>
Bytes recordOf(const S& value) {
    Bytes record(value.serializedSize());
    std::uint8_t* out = record.data();
    value.serialize(out, record.data() + record.size());
    return record;
}

template <class S>
S fromElements(const Std<S>& text) {
    return S(text.data(), static_cast<std::uint32_t>(text.size()));
}

// Writes `value` into a buffer of exactly its record size (an exact heap block, so ASan sees
// any write past it) and compares the bytes; reads them back into a string that held other
// text and compares with `back`.
template <class S>
void expectRecord(const S& value, const Bytes& bytes, const Std<S>& back) {
    ASSERT_EQ(value.serializedSize(), bytes.size());
    Bytes out(bytes.size(), 0xAA);
    std::uint8_t* cursor = out.data();
    value.serialize(cursor, out.data() + out.size());
    EXPECT_EQ(out, bytes);
    EXPECT_EQ(cursor, out.data() + out.size());

    S read = make<S>("previous text");
    const std::uint8_t* in = bytes.data();
    read.deserialize(in, bytes.data() + bytes.size());
    EXPECT_EQ(in, bytes.data() + bytes.size());
    EXPECT_EQ(content(read), back);
    EXPECT_EQ(read.data()[read.size()], typename S::Element(0));
}

void expectLocation(const exception::Exception& e, std::int32_t line, const char* file) {
    EXPECT_EQ(e.line(), line);
    if (file == nullptr) {
        EXPECT_EQ(e.file(), nullptr);
    } else {
        ASSERT_NE(e.file(), nullptr);
        EXPECT_STREQ(e.file(), file);
    }
}

// Reads `bytes` into a string holding "kept" and expects Ex with the given location, and the
// cursor and the string unchanged. The bytes are read from a heap block of exactly their size,
// so that ASan reports any read past them.
template <class Ex, class S>
void expectRejected(const Bytes& bytes, std::int32_t line, const char* file) {
    S s = make<S>("kept");
    const Snapshot<S> before(s);
    const std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), input.get());
    const std::uint8_t* cursor = input.get();
    try {
        s.deserialize(cursor, input.get() + bytes.size());
        ADD_FAILURE() << "no exception";
    } catch (const Ex& e) {
        expectLocation(e, line, file);
    }
    EXPECT_EQ(cursor, input.get());
    expectUnchanged(before, s);
}

class StringRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!hostIsLittleEndian()) {
            GTEST_SKIP() << "the byte vectors are written for a little-endian processor";
        }
    }
};

TEST_F(StringRecordTest, Utf8StringBytes) {
    const std::string longText(300, 'x');
    struct Case {
        std::string text;
        Bytes bytes;
    };
    const Case cases[] = {
        {"", {0, 0, 0, 0}},
        {"abc", {3, 0, 0, 0, 'a', 'b', 'c'}},
        {"\xC3\xA9", {2, 0, 0, 0, 0xC3, 0xA9}},
        {std::string("a\0b", 3), {3, 0, 0, 0, 'a', 0, 'b'}},
        // Raw bytes: the record does not check that they are UTF-8.
        {"\xFF\x80", {2, 0, 0, 0, 0xFF, 0x80}},
        {longText, concat(lengthField(300), Bytes(300, 'x'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size());
        expectRecord(fromElements<Utf8String>(c.text), c.bytes, c.text);
    }
}

// String and AsciiString share their layout: the length counts the terminator carried inside.
template <class S>
class TerminatedRecordTest : public StringRecordTest {};
using TerminatedKinds = ::testing::Types<String, AsciiString>;
TYPED_TEST_SUITE(TerminatedRecordTest, TerminatedKinds, KindNames);

TYPED_TEST(TerminatedRecordTest, Bytes) {
    using S = TypeParam;
    const std::string longText(70000, 'y');
    struct Case {
        std::string text;
        Bytes bytes;
    };
    const Case cases[] = {
        {"", {1, 0, 0, 0, 0}},
        {"abc", {4, 0, 0, 0, 'a', 'b', 'c', 0}},
        {"\xE9\xFF", {3, 0, 0, 0, 0xE9, 0xFF, 0}},
        {std::string("a\0b", 3), {4, 0, 0, 0, 'a', 0, 'b', 0}},
        {longText, concat(lengthField(70001), concat(Bytes(70000, 'y'), {0}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size());
        expectRecord(fromElements<S>(c.text), c.bytes, c.text);
    }
}

TYPED_TEST(TerminatedRecordTest, BadTerminator) {
    using S = TypeParam;
    const Bytes cases[] = {
        {2, 0, 0, 0, 'a', 'b'},
        {0, 0, 0, 0},
        {0, 0, 0, 0, 0},
        {1, 0, 0, 0, 'a'},
    };
    for (const Bytes& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        expectRejected<exception::DeserializationError, S>(bytes, 1660, "qor/StringBase");
    }
}

TEST_F(StringRecordTest, WStringBytes) {
    const std::wstring longText = std::wstring(200, L'\u00E9') + std::wstring(100, L'z');
    const Bytes longBytes = [] {
        Bytes b = lengthField(500);
        for (int i = 0; i < 200; ++i) {
            b.insert(b.end(), {0xC3, 0xA9});
        }
        b.insert(b.end(), 100, 'z');
        return b;
    }();
    struct Case {
        std::wstring text;
        Bytes bytes;
        std::wstring back;
    };
    const Case cases[] = {
        {L"", {0, 0, 0, 0}, L""},
        {L"abc", {3, 0, 0, 0, 'a', 'b', 'c'}, L"abc"},
        {L"\u00E9", {2, 0, 0, 0, 0xC3, 0xA9}, L"\u00E9"},
        {L"\u20AC", {3, 0, 0, 0, 0xE2, 0x82, 0xAC}, L"\u20AC"},
        {std::wstring(L"a\0b", 3), {3, 0, 0, 0, 'a', 0, 'b'}, std::wstring(L"a\0b", 3)},
        {std::wstring(1, static_cast<wchar_t>(0x7FFFFFFF)),
         {6, 0, 0, 0, 0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF},
         std::wstring(1, static_cast<wchar_t>(0x7FFFFFFF))},
        // No encoding: written as '?', so it does not come back.
        {std::wstring(1, static_cast<wchar_t>(0x80000000u)), {1, 0, 0, 0, '?'}, L"?"},
        {longText, longBytes, longText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size());
        expectRecord(fromElements<WString>(c.text), c.bytes, c.back);
    }
}

template <class S>
class AnyRecordTest : public StringRecordTest {};
TYPED_TEST_SUITE(AnyRecordTest, StringKinds, KindNames);

// Exactly serializedSize bytes of room succeed; anything less, or a cursor beyond the limit,
// throws BufferOverflow without a location and writes nothing.
TYPED_TEST(AnyRecordTest, OutputTooSmall) {
    using S = TypeParam;
    const S value = make<S>("hello");
    const std::uint32_t size = value.serializedSize();
    for (std::uint32_t room = 0; room < size; ++room) {
        SCOPED_TRACE(room);
        Bytes out(size, 0xAA);
        std::uint8_t* cursor = out.data();
        try {
            value.serialize(cursor, out.data() + room);
            ADD_FAILURE() << "no exception";
        } catch (const exception::BufferOverflow& e) {
            expectLocation(e, 0, nullptr);
        }
        EXPECT_EQ(cursor, out.data());
        EXPECT_EQ(out, Bytes(size, 0xAA));
    }
    Bytes out(size + 1, 0xAA);
    std::uint8_t* cursor = out.data() + 1;
    EXPECT_THROW(value.serialize(cursor, out.data()), exception::BufferOverflow);
    EXPECT_EQ(cursor, out.data() + 1);
    std::uint8_t* null = nullptr;
    EXPECT_THROW(value.serialize(null, nullptr), exception::BufferOverflow);
}

// Input shorter than its length field or than the length it announces, including a cursor
// beyond the limit: DeserializationError without a location, string and cursor unchanged.
TYPED_TEST(AnyRecordTest, TruncatedInput) {
    using S = TypeParam;
    const Bytes cases[] = {
        {}, {3}, {3, 0, 0}, {5, 0, 0, 0, 'a', 'b'}, {2, 0, 0, 0, 'a'}, {0xFF, 0xFF, 0xFF, 0xFF, 0},
    };
    for (const Bytes& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        expectRejected<exception::DeserializationError, S>(bytes, 0, nullptr);
    }
    S s = make<S>("kept");
    const Bytes record = {0, 0, 0, 0, 0};
    const std::uint8_t* cursor = record.data() + 1;
    EXPECT_THROW(s.deserialize(cursor, record.data()), exception::DeserializationError);
    EXPECT_EQ(cursor, record.data() + 1);
    const std::uint8_t* null = nullptr;
    EXPECT_THROW(s.deserialize(null, nullptr), exception::DeserializationError);
}

TEST_F(StringRecordTest, WStringInvalidUtf8) {
    struct Case {
        Bytes bytes;
        std::int32_t line;
    };
    const Case cases[] = {
        {{2, 0, 0, 0, 0xC0, 0x80}, 61},
        {{1, 0, 0, 0, 0x80}, 61},
        {{3, 0, 0, 0, 0xE0, 0x80, 0x80}, 75},
        {{1, 0, 0, 0, 0xFE}, 150},
        // The sequence runs past the record, though not past the input.
        {{1, 0, 0, 0, 0xC3, 0xA9}, 171},
        {{3, 0, 0, 0, 'a', 'b', 0xE2}, 171},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        expectRejected<exception::InvalidSequence, WString>(c.bytes, c.line, "qor/Utf8ToWide");
    }
}

// Records follow one another: each read stops exactly at its record's end.
TYPED_TEST(AnyRecordTest, RecordsInSequence) {
    using S = TypeParam;
    const S values[] = {make<S>("first"), make<S>(""), make<S>("third one")};
    std::uint32_t total = 0;
    for (const S& v : values) {
        total += v.serializedSize();
    }
    Bytes buffer(total);
    std::uint8_t* out = buffer.data();
    for (const S& v : values) {
        v.serialize(out, buffer.data() + buffer.size());
    }
    EXPECT_EQ(out, buffer.data() + buffer.size());
    const std::uint8_t* in = buffer.data();
    for (const S& v : values) {
        const std::uint8_t* const start = in;
        S s;
        s.deserialize(in, buffer.data() + buffer.size());
        EXPECT_EQ(content(s), content(v));
        EXPECT_EQ(in - start, static_cast<std::ptrdiff_t>(v.serializedSize()));
    }
}

// Readers reuse the block under the reuse rule: kept while new size <= capacity <= twice it.
TYPED_TEST(AnyRecordTest, ReaderReusesTheBlock) {
    using S = TypeParam;
    const S value = make<S>("0123456789");
    const Bytes record = recordOf(value);
    struct Case {
        std::uint32_t capacity;
        std::uint32_t expected;
    };
    const Case cases[] = {{100, 10}, {21, 10}, {20, 20}, {15, 15}, {10, 10}, {3, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        S s = make<S>("abc");
        s.reserve(c.capacity);
        const std::uint8_t* in = record.data();
        s.deserialize(in, record.data() + record.size());
        EXPECT_EQ(content(s), content(value));
        EXPECT_EQ(s.capacity(), c.expected);
    }
}

TYPED_TEST(AnyRecordTest, ReaderOutOfMemory) {
    using S = TypeParam;
    const S value = make<S>("a longer text than before");
    const Bytes record = recordOf(value);
    S s = make<S>("short");
    const Snapshot<S> before(s);
    const std::uint8_t* in = record.data();
    {
        const FaultInjection failing;
        EXPECT_THROW(s.deserialize(in, record.data() + record.size()), std::bad_alloc);
    }
    EXPECT_EQ(in, record.data());
    expectUnchanged(before, s);
}

// A record read from the string's own block: the block may be reallocated while reading, so
// the reader must not read from it then (ASan reports a use after free otherwise).
TYPED_TEST(AnyRecordTest, RecordInsideTheStringItself) {
    using S = TypeParam;
    const S value = make<S>("hi");
    const Bytes record = recordOf(value);
    using E = typename S::Element;
    S holder(400, E('-'));
    std::memcpy(holder.data(), record.data(), record.size());
    const auto* first = reinterpret_cast<const std::uint8_t*>(holder.data());
    const std::uint8_t* cursor = first;
    holder.deserialize(cursor, first + record.size());
    EXPECT_EQ(content(holder), content(value));
    EXPECT_EQ(cursor, first + record.size());
}

// serializedSize counts what serialize writes, for every element the kind can hold.
TEST_F(StringRecordTest, WStringSizeMatchesTheEncoding) {
    const wchar_t values[] = {0x7F,      0x80,      0x7FF,      0x800,
                              0xFFFF,    0x10000,   0x1FFFFF,   0x200000,
                              0x3FFFFFF, 0x4000000, 0x7FFFFFFF, static_cast<wchar_t>(0xFFFFFFFFu)};
    const std::uint32_t lengths[] = {1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 1};
    for (std::size_t i = 0; i < sizeof(values) / sizeof(values[0]); ++i) {
        SCOPED_TRACE(i);
        const WString s(1, values[i]);
        EXPECT_EQ(s.serializedSize(), 4 + lengths[i]);
    }
}

// Wide text of `length` characters of every form, unencodable values included, at places no
// short period repeats; and what reading its record gives back (an unencodable value as '?').
struct WideSample {
    std::wstring text;
    std::wstring back;
};

WideSample wideSample(std::size_t length, std::uint32_t seed) {
    const std::uint32_t values[] = {0x41,       0x20,    0xE9,     0x7FF,       0x20AC,
                                    0xFFFF,     0x1F600, 0x10FFFF, 0x110000,    0x200000,
                                    0x7FFFFFFF, 0x41,    0x61,     0x80000000u, 0xFFFFFFFFu};
    WideSample sample;
    std::uint32_t state = seed;
    for (std::size_t i = 0; i < length; ++i) {
        state = state * 1103515245u + 12345u;
        const std::uint32_t v = values[(state >> 16) % std::size(values)];
        sample.text.push_back(static_cast<wchar_t>(v));
        sample.back.push_back(v >= 0x80000000u ? L'?' : static_cast<wchar_t>(v));
    }
    return sample;
}

// The WString record is measured, written and read by block-wise passes; at every length around
// their blocks the record must hold exactly the encoder's bytes, fill its buffer exactly, and
// read back; a buffer one byte short is refused untouched.
TEST_F(StringRecordTest, WStringRecordsAtEveryLengthAroundTheBlocks) {
    for (std::size_t length = 0; length < 140; ++length) {
        SCOPED_TRACE(length);
        const WideSample sample = wideSample(length, static_cast<std::uint32_t>(length));
        const WString value(sample.text.data(), static_cast<std::uint32_t>(length));
        const std::unique_ptr<char[]> utf8(
            wideToUtf8New(sample.text.data(), sample.text.data() + length));
        const auto m = static_cast<std::uint32_t>(std::strlen(utf8.get()));
        const Bytes expected = concat(lengthField(m), Bytes(utf8.get(), utf8.get() + m));
        expectRecord(value, expected, sample.back);

        Bytes shortBuffer(expected.size() - 1, 0x5A);
        std::uint8_t* cursor = shortBuffer.data();
        EXPECT_THROW(value.serialize(cursor, shortBuffer.data() + shortBuffer.size()),
                     exception::BufferOverflow);
        EXPECT_EQ(cursor, shortBuffer.data());
        EXPECT_EQ(shortBuffer, Bytes(expected.size() - 1, 0x5A));
    }
}

// A fault at any place of a long record, after text whose last sequence may straddle a block of
// the validating count, is reported with its line before the string is touched.
TEST_F(StringRecordTest, WStringFaultAtEveryPlace) {
    struct Fault {
        Bytes bytes;
        std::int32_t line;
    };
    const Fault faults[] = {
        {{0x80}, 61},  {{0xC1, 0xBF}, 61}, {{0xE0, 0x9F, 0xBF}, 75}, {{0xF0, 0x8F, 0xBF, 0xBF}, 94},
        {{0xFE}, 150}, {{0xE2, 0x82}, 75},
    };
    const WideSample sample = wideSample(60, 7u);
    const std::unique_ptr<char[]> utf8(
        wideToUtf8New(sample.text.data(), sample.text.data() + sample.text.size()));
    const std::string text(utf8.get());
    for (const Fault& fault : faults) {
        for (std::size_t at = 0; at <= text.size(); ++at) {
            // Faults go between whole sequences only.
            if (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0u) == 0x80u) {
                continue;
            }
            SCOPED_TRACE(std::to_string(fault.line) + " at " + std::to_string(at));
            Bytes payload(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at));
            payload.insert(payload.end(), fault.bytes.begin(), fault.bytes.end());
            // ASCII after the fault, so that a cut form is a bad form and not a truncation.
            payload.insert(payload.end(), {'a', 'b', 'c'});
            payload.insert(payload.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                           text.end());
            const Bytes record =
                concat(lengthField(static_cast<std::uint32_t>(payload.size())), payload);
            expectRejected<exception::InvalidSequence, WString>(record, fault.line,
                                                                "qor/Utf8ToWide");
        }
    }
}

} // namespace
