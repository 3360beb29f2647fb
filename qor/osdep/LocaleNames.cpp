// Over the iconv layer with the locale's character set (encoding ""), and nl_langinfo for a
// shortcut: names of ASCII characters only convert one to one, without iconv, in the
// character sets where those bytes are ASCII. Reports refusals as false and lets only
// allocation and size failures throw.
#include "qor/osdep/LocaleNames.h"

#include "qor/osdep/IConv.h"

#include <langinfo.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

namespace vyn::qor::osdep::detail {

namespace {

constexpr char kLocaleEncoding[] = "";

template <class E>
[[nodiscard]] bool isAsciiName(const E* first, const E* last) noexcept {
    for (const E* p = first; p != last; ++p) {
        const auto code = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<E>>(*p));
        if (code == 0 || code > 0x7F) {
            return false;
        }
    }
    return true;
}

// `to` sized to `from`, element for element.
template <class To, class From>
void copyAscii(const From& from, To& to) {
    To copy(from.size(), typename To::Element(0));
    for (std::uint32_t i = 0; i < from.size(); ++i) {
        copy[i] = static_cast<typename To::Element>(from[i]);
    }
    to.swap(copy);
}

} // namespace

bool toSystemName(const WString& name, String& out) {
    if (isAsciiName(name.begin(), name.end()) && localeIsAsciiCompatible()) {
        copyAscii(name, out);
        return true;
    }
    std::unique_ptr<char[]> narrow;
    std::uint32_t length = 0;
    if (!wideToNarrowExact(name.begin(), name.end(), kLocaleEncoding, narrow, length)) {
        return false;
    }
    out.assign(narrow.get(), length);
    return true;
}

bool fromSystemName(const String& name, WString& out) {
    return fromSystemName(name.data(), name.size(), out);
}

bool fromSystemName(const char* name, std::uint32_t length, WString& out) {
    if (localeIsAsciiCompatible()) {
        WString wide(length, L'\0');
        if (widenAscii(name, length, wide)) {
            out.swap(wide);
            return true;
        }
    }
    if (std::memchr(name, '\0', length) != nullptr) {
        return false;
    }
    const String narrow(name, length);
    WString wide(narrow);
    String back;
    if (!toSystemName(wide, back) || back.size() != length ||
        std::memcmp(back.data(), name, length) != 0) {
        return false;
    }
    out.swap(wide);
    return true;
}

bool localeIsAsciiCompatible() noexcept {
    const char* codeset = ::nl_langinfo(CODESET);
    return codeset != nullptr &&
           (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "ANSI_X3.4-1968") == 0 ||
            std::strncmp(codeset, "ISO-8859-", 9) == 0);
}

bool widenAscii(const char* name, std::uint32_t length, WString& out) noexcept {
    return widenAscii(name, length, out.data());
}

// Eight bytes at a time and without an early exit, since names are short and nearly all
// ASCII: the test is one word operation per step and the fixed-size copy unrolls. A byte above
// 0x7F shows in the high bits of its word, a zero byte in the classic borrow test.
bool widenAscii(const char* name, std::uint32_t length, wchar_t* to) noexcept {
    constexpr std::uint64_t kLow = 0x0101010101010101u;
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    std::uint64_t high = 0;
    std::uint64_t zero = 0;
    std::uint32_t i = 0;
    for (; length - i >= 8; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, name + i, sizeof word);
        high |= word & kHigh;
        zero |= (word - kLow) & ~word & kHigh;
        for (std::uint32_t k = 0; k < 8; ++k) {
            to[i + k] = static_cast<wchar_t>(static_cast<unsigned char>(name[i + k]));
        }
    }
    for (; i < length; ++i) {
        const auto code = static_cast<unsigned char>(name[i]);
        high |= code & 0x80u;
        zero |= code == 0 ? 1u : 0u;
        to[i] = static_cast<wchar_t>(code);
    }
    return high == 0 && zero == 0;
}

} // namespace vyn::qor::osdep::detail
