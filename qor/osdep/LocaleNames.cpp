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
