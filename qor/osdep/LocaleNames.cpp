// Over the iconv layer with the locale's character set (encoding ""); reports refusals as
// false and lets only allocation and size failures throw.
#include "qor/osdep/LocaleNames.h"

#include "qor/osdep/IConv.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace vyn::qor::osdep::detail {

namespace {
constexpr char kLocaleEncoding[] = "";
} // namespace

bool toSystemName(const WString& name, String& out) {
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
    WString wide = wideFromLocale(name.begin(), name.end());
    String back;
    if (!toSystemName(wide, back) || back.size() != name.size() ||
        std::memcmp(back.data(), name.data(), name.size()) != 0) {
        return false;
    }
    out.swap(wide);
    return true;
}

WString wideFromLocale(const char* first, const char* last) {
    const std::uint32_t room = narrowToWideBound(first, last, kLocaleEncoding);
    if (room == 0) {
        return WString();
    }
    const auto buffer = std::make_unique<wchar_t[]>(room);
    wchar_t* written = buffer.get() + room;
    const std::uint32_t count = narrowToWide(first, last, kLocaleEncoding, buffer.get(), written);
    return WString(buffer.get(), count);
}

WString wideFromLocale(const char* text) {
    return text == nullptr ? WString() : wideFromLocale(text, text + std::strlen(text));
}

} // namespace vyn::qor::osdep::detail
