#include "qor/osdep/CharacterAttributes.h"

#include "qor/DetailedException.h"
#include "qor/Exception.h"
#include "qor/StringBase.h"

#include <cstdint>
#include <exception>

namespace vyn::qor::osdep {

namespace {

constexpr const char* kSourceFile = "qor/osdep/CharacterAttributes";
constexpr std::int32_t kInvalidNameLine = 110;

[[noreturn]] void throwInvalidName(const std::exception& refusal) {
    exception::throwAt(exception::InvalidArgument2(String(refusal.what())), kInvalidNameLine,
                       kSourceFile);
}

// Built during static initialisation, so that the locale exists before main and nobody pays
// for it on a first comparison.
[[maybe_unused]] const std::locale& builtAtStartUp = cLocale();

} // namespace

const std::locale& cLocale() {
    static const std::locale c("C");
    return c;
}

template <class C>
CharacterAttributes<C>::CharacterAttributes() : locale_(cLocale()) {}

template <class C>
CharacterAttributes<C>::CharacterAttributes(const char* name) {
    try {
        locale_ = std::locale(name);
    } catch (const std::exception& refusal) {
        throwInvalidName(refusal);
    }
}

template <class C>
bool CharacterAttributes<C>::is(std::ctype_base::mask mask, C c) const {
    const auto& facet = std::use_facet<std::ctype<C>>(locale_);
    if constexpr (sizeof(C) == 1) {
        return (facet.table()[static_cast<unsigned char>(c)] & mask) != 0;
    } else {
        return facet.is(mask, c);
    }
}

template <class C>
C CharacterAttributes<C>::toUpper(C c) const {
    return std::use_facet<std::ctype<C>>(locale_).toupper(c);
}

template <class C>
C CharacterAttributes<C>::toLower(C c) const {
    return std::use_facet<std::ctype<C>>(locale_).tolower(c);
}

template class CharacterAttributes<char>;
template class CharacterAttributes<wchar_t>;

} // namespace vyn::qor::osdep
