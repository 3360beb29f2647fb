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

bool localeIsAsciiCompatible() noexcept {
    const char* codeset = ::nl_langinfo(CODESET);
    return codeset != nullptr &&
           (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "ANSI_X3.4-1968") == 0 ||
            std::strncmp(codeset, "ISO-8859-", 9) == 0);
}

bool isAsciiText(const char* first, const char* last) noexcept {
    return isAsciiName(first, last);
}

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
    if (name.hasEmbeddedNul()) {
        return false;
    }
    if (isAsciiName(name.begin(), name.end()) && localeIsAsciiCompatible()) {
        copyAscii(name, out);
        return true;
    }
    WString wide(name);
    String back;
    if (!toSystemName(wide, back) || back.size() != name.size() ||
        std::memcmp(back.data(), name.data(), name.size()) != 0) {
        return false;
    }
    out.swap(wide);
    return true;
}

} // namespace vyn::qor::osdep::detail
