// Helpers shared by the string tests: building strings of any kind from ASCII literals,
// reading them back as standard strings, and making the heap fail on demand.
#pragma once

#include "qor/DetailedException.h"
#include "qor/Memory.h"
#include "qor/StringBase.h"
#include "qor/detail/AllocationFaultHook.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>

namespace vyn::qor::testing {

using StringKinds = ::testing::Types<String, Utf8String, AsciiString, WString>;

// Readable names for the typed test cases (the third macro argument also keeps clang's
// -Wpedantic quiet about an empty variadic argument).
struct KindNames {
    template <class S>
    static std::string GetName(int) {
        if constexpr (std::is_same_v<S, String>) {
            return "String";
        } else if constexpr (std::is_same_v<S, Utf8String>) {
            return "Utf8String";
        } else if constexpr (std::is_same_v<S, AsciiString>) {
            return "AsciiString";
        } else {
            return "WString";
        }
    }
};

template <class S>
using Std = std::basic_string<typename S::Element>;

// ASCII text in the element type of S; embedded NULs survive when n is given.
template <class S>
Std<S> widen(const char* ascii, std::size_t n) {
    Std<S> result;
    for (std::size_t i = 0; i < n; ++i) {
        result.push_back(static_cast<typename S::Element>(static_cast<unsigned char>(ascii[i])));
    }
    return result;
}
template <class S>
Std<S> widen(const char* ascii) {
    return widen<S>(ascii, std::char_traits<char>::length(ascii));
}
template <class S>
S make(const char* ascii) {
    const Std<S> text = widen<S>(ascii);
    return S(text.data(), static_cast<std::uint32_t>(text.size()));
}
template <class S>
Std<S> content(const S& s) {
    return Std<S>(s.data(), s.size());
}

// Everything that identifies a string's state, to show that a failed operation changed nothing.
template <class S>
struct Snapshot {
    explicit Snapshot(const S& s)
        : text(content(s)), size(s.size()), capacity(s.capacity()), data(s.data()) {}
    Std<S> text;
    std::uint32_t size;
    std::uint32_t capacity;
    const typename S::Element* data;
};
template <class S>
void expectUnchanged(const Snapshot<S>& before, const S& s) {
    EXPECT_EQ(content(s), before.text);
    EXPECT_EQ(s.size(), before.size);
    EXPECT_EQ(s.capacity(), before.capacity);
    EXPECT_EQ(s.data(), before.data);
    EXPECT_EQ(s.data()[s.size()], typename S::Element(0));
}

// `action` must throw the offset error of the string family (a position beyond the size) at
// `line`.
inline void expectOffsetError(const std::function<void()>& action, std::int32_t line) {
    try {
        action();
        ADD_FAILURE() << "nothing thrown";
    } catch (const exception::OutOfRange2& error) {
        EXPECT_EQ(error.line(), line);
        EXPECT_STREQ(error.file(), "qor/StringBase");
        EXPECT_STREQ(error.what(), "Out of range: String offset out of range");
    }
}

// The unchecked narrowing that numericCast refuses, such as a reversed range's length.
inline void expectNarrowingError(const std::function<void()>& action) {
    try {
        action();
        ADD_FAILURE() << "nothing thrown";
    } catch (const exception::OutOfRange& error) {
        EXPECT_EQ(error.line(), 112);
        EXPECT_STREQ(error.file(), "qor/NumericCast");
    }
}

// Makes the next `failures` allocations fail, for the lifetime of the object.
class FaultInjection {
public:
    explicit FaultInjection(std::uint32_t failures = 0xFFFFFFFF)
        : previous_(setAllocationFaultHook(fail)) {
        remaining() = failures;
    }
    ~FaultInjection() { setAllocationFaultHook(previous_); }
    FaultInjection(const FaultInjection&) = delete;
    FaultInjection& operator=(const FaultInjection&) = delete;

private:
    static std::uint32_t& remaining() noexcept {
        static std::uint32_t count = 0;
        return count;
    }
    static bool fail(std::uint32_t) noexcept {
        if (remaining() == 0) {
            return false;
        }
        --remaining();
        return true;
    }
    AllocationFaultHook previous_;
};

} // namespace vyn::qor::testing
