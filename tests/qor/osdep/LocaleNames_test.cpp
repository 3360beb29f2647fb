/*
 * Converts names between wide strings and the narrow form used for the system, and checks that a
 * name is either converted whole or refused. Table cases go through checkCases, which builds the
 * wide name from numbers, converts it over a string with known content and then checks both the
 * result and that content. The opposite direction is tested by placing one bad byte at each
 * position of names of many lengths. The C locale tests set no locale and rely on the process
 * running in that one.
 */
#include "qor/osdep/LocaleNames.h"

#include "qor/StringBase.h"
#include "tests/qor/CtypeLocale.h"
#include "tests/qor/StringTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using vyn::qor::String;
using vyn::qor::WString;
using vyn::qor::osdep::detail::fromSystemName;
using vyn::qor::osdep::detail::toSystemName;
using vyn::qor::testing::content;
using vyn::qor::testing::CtypeLocale;
using vyn::qor::testing::kNoUtf8Locale;

// Names are lists of numbers so that a zero or a lone surrogate can be placed in them.
struct NameCase {
    const char* what;
    std::vector<std::uint32_t> name;
    bool converts;
    std::string expected; // when it converts
};

// The length is passed explicitly, so a zero stays part of the name instead of ending it.
WString wideName(const std::vector<std::uint32_t>& values) {
    std::vector<wchar_t> units;
    for (const std::uint32_t value : values) {
        units.push_back(static_cast<wchar_t>(value));
    }
    return WString(units.data(), static_cast<std::uint32_t>(units.size()));
}

// A refused name must leave `out` as it was: callers keep using it for error texts.
void checkCases(const NameCase* first, const NameCase* last) {
    for (; first != last; ++first) {
        SCOPED_TRACE(first->what);
        String out("previous");
        const bool converted = toSystemName(wideName(first->name), out);
        EXPECT_EQ(converted, first->converts);
        EXPECT_EQ(content(out), first->converts ? first->expected : "previous");
        EXPECT_EQ(out.data()[out.size()], '\0');
    }
}

TEST(ToSystemName, CLocaleTakesOnlyAscii) {
    // An empty name converts to an empty one and is not a refusal. The last name would be read as
    // "/a" if it were passed on.
    const NameCase cases[] = {
        {"ASCII path", {'/', 't', 'm', 'p', '/', 'x'}, true, "/tmp/x"},
        {"empty name", {}, true, ""},
        {"character outside ASCII", {'/', 0xE9}, false, ""},
        {"embedded NUL would cut the name", {'/', 'a', 0, 'b'}, false, ""},
    };
    checkCases(std::begin(cases), std::end(cases));
}

TEST(ToSystemName, Utf8LocaleTakesEveryCodePointButNoOtherValue) {
    CtypeLocale utf8("C.UTF-8");
    if (!utf8.active()) {
        GTEST_SKIP() << kNoUtf8Locale;
    }
    // Surrogates and values above 0x10FFFF have no UTF-8 form. A NUL is refused even as the last
    // character, where nothing after it would be lost.
    const NameCase cases[] = {
        {"accented name", {'/', 0xE9}, true, "/\xC3\xA9"},
        {"character outside the BMP", {0x1F600}, true, "\xF0\x9F\x98\x80"},
        {"surrogate", {'a', 0xD800}, false, ""},
        {"value above the last code point", {0x110000}, false, ""},
        {"embedded NUL", {0xE9, 0}, false, ""},
    };
    checkCases(std::begin(cases), std::end(cases));
}

// Names are tested eight bytes at a time: a byte that is not ASCII, or a NUL, must be seen at
// every place within a step and in the bytes after the last full step.
TEST(FromSystemName, CLocaleRefusesEveryByteOutsideAsciiWherever) {
    // Length 19 is two full steps of eight and a rest of three; lengths below eight have no full
    // step at all.
    for (std::uint32_t length = 1; length <= 19; ++length) {
        for (std::uint32_t at = 0; at < length; ++at) {
            // 0x80 is the lowest byte outside ASCII and has only the top bit set.
            for (const char odd : {'\xE9', '\x80', '\0'}) {
                SCOPED_TRACE(::testing::Message() << "length " << length << ", byte "
                                                  << static_cast<int>(odd) << " at " << at);
                std::string name(length, 'a');
                name[at] = odd;
                WString out(L"previous");
                EXPECT_FALSE(fromSystemName(name.data(), length, out));
                // Both overloads write to the same string, so one check afterwards covers them.
                EXPECT_FALSE(fromSystemName(String(name.data(), length), out));
                EXPECT_EQ(std::wstring(out.data(), out.size()), L"previous");
            }
        }
        // The source has 21 characters, enough for 19, and they all differ, so a step that was
        // repeated or left out would show.
        const std::string ascii = std::string("/0123456789abcdefghij").substr(0, length);
        WString out;
        ASSERT_TRUE(fromSystemName(ascii.data(), length, out));
        EXPECT_EQ(std::wstring(out.data(), out.size()), std::wstring(ascii.begin(), ascii.end()));
    }
}

} // namespace
