// What the encoder and decoder tests share: the valid sequence forms at every length-class
// boundary, and a probe for the location an exception recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace utf8test {

// Runs `operation` and returns the line recorded by the E it threw, or 0 when it returned.
// The recorded file is checked as well; any other exception escapes and fails the test.
template <class E, class F>
std::int32_t thrownLine(const char* file, F&& operation) {
    try {
        operation();
    } catch (const E& e) {
        EXPECT_STREQ(e.file(), file);
        return e.line();
    }
    return 0;
}

struct Form {
    std::uint32_t value;
    unsigned char bytes[6];
    std::uint32_t length;
    const char* what;
};

inline const Form kForms[] = {
    {0x0, {0x00}, 1, "NUL"},
    {0x41, {0x41}, 1, "plain letter"},
    {0x7F, {0x7F}, 1, "largest one-byte"},
    {0x80, {0xC2, 0x80}, 2, "smallest two-byte"},
    {0xE9, {0xC3, 0xA9}, 2, "e acute"},
    {0x7FF, {0xDF, 0xBF}, 2, "largest two-byte"},
    {0x800, {0xE0, 0xA0, 0x80}, 3, "smallest three-byte"},
    {0x20AC, {0xE2, 0x82, 0xAC}, 3, "euro sign"},
    {0xD800, {0xED, 0xA0, 0x80}, 3, "first surrogate, treated as any value"},
    {0xDFFF, {0xED, 0xBF, 0xBF}, 3, "last surrogate"},
    {0xFFFF, {0xEF, 0xBF, 0xBF}, 3, "largest three-byte"},
    {0x10000, {0xF0, 0x90, 0x80, 0x80}, 4, "smallest four-byte"},
    {0x10FFFF, {0xF4, 0x8F, 0xBF, 0xBF}, 4, "last Unicode code point"},
    {0x110000, {0xF4, 0x90, 0x80, 0x80}, 4, "beyond Unicode, still encoded"},
    {0x1FFFFF, {0xF7, 0xBF, 0xBF, 0xBF}, 4, "largest four-byte"},
    {0x200000, {0xF8, 0x88, 0x80, 0x80, 0x80}, 5, "smallest five-byte"},
    {0x3FFFFFF, {0xFB, 0xBF, 0xBF, 0xBF, 0xBF}, 5, "largest five-byte"},
    {0x4000000, {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}, 6, "smallest six-byte"},
    {0x7FFFFFFF, {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}, 6, "largest encodable value"},
};

inline std::string bytesOf(const Form& form) {
    return std::string(reinterpret_cast<const char*>(form.bytes), form.length);
}

inline std::string traceOf(const Form& form) {
    return testing::PrintToString(form.value) + " (" + form.what + ")";
}

// Wide text from 32-bit values; the cast wraps values of 0x80000000 and more into a signed
// wchar_t on hosts that have one, which is what callers hand the encoder there.
inline std::wstring wideOf(std::initializer_list<std::uint32_t> values) {
    std::wstring text;
    for (const std::uint32_t v : values) {
        text.push_back(static_cast<wchar_t>(v));
    }
    return text;
}

} // namespace utf8test
