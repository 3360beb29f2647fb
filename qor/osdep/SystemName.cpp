#include "qor/osdep/SystemName.h"

#include "qor/osdep/IConv.h"

#include <cstdint>
#include <memory>

namespace vyn::qor::osdep {

namespace {
constexpr const char* kLocaleEncoding = "";
} // namespace

bool toSystemName(const WString& name, String& out) {
    std::unique_ptr<char[]> text;
    std::uint32_t length = 0;
    if (!wideToNarrowExact(name.begin(), name.end(), kLocaleEncoding, text, length)) {
        return false;
    }
    out.assign(text.get(), length);
    return true;
}

} // namespace vyn::qor::osdep
