#include "qor/osdep/CharacterAttributes.h"

#include "qor/DetailedException.h"
#include "qor/Exception.h"
#include "qor/StringBase.h"

#include <cctype>
#include <clocale>
#include <cstdint>
#include <exception>
// uClibc also defines __GLIBC__, but its tables hold other types: it takes the portable path.
#if defined(__GLIBC__) && !defined(__UCLIBC__)
#include <ctype.h>
#include <locale.h>
#include <wctype.h>
#endif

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

#if defined(__GLIBC__) && !defined(__UCLIBC__)
// The table toupper itself reads: the C library keeps the calling thread's current mapping
// behind __ctype_toupper_loc, indexed from -128 to 255.
const std::int32_t* threadUpperTable() noexcept {
    return *__ctype_toupper_loc();
}

// What is known of the "C" locale's mappings. Where its byte table lies: the locale object is
// kept for the life of the process (it is the C library's own static one), so its table never
// moves and no other locale's table can ever take its address: finding the thread's table there
// proves the thread's character type locale is "C", for the wide mapping too. And whether its
// wide mapping of ASCII is the plain one, asked of that locale once.
struct CMappings {
    const std::int32_t* byteTable;
    bool wideAsciiPlain;
};
CMappings cMappingsOnce() noexcept {
    const locale_t c = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    if (c == static_cast<locale_t>(nullptr)) {
        return {nullptr, false};
    }
    bool plain = true;
    for (wint_t w = 0; w < 0x80; ++w) {
        const wint_t expected = w >= L'a' && w <= L'z' ? w - 0x20 : w;
        plain = plain && towupper_l(w, c) == expected;
    }
    const locale_t previous = uselocale(c);
    const std::int32_t* const found = threadUpperTable();
    uselocale(previous);
    return {found, plain};
}
const CMappings& cMappings() noexcept {
    static const CMappings mappings = cMappingsOnce();
    return mappings;
}
#endif

} // namespace

ByteUpperCase currentByteUpperCase() noexcept {
#if defined(__GLIBC__) && !defined(__UCLIBC__)
    const std::int32_t* const upper = threadUpperTable();
    return {upper, upper == cMappings().byteTable};
#else
    thread_local std::int32_t upper[256];
    for (int b = 0; b < 256; ++b) {
        upper[b] = std::toupper(b);
    }
    return {upper, false};
#endif
}

bool currentWideUpperCaseIsPlainAscii() noexcept {
#if defined(__GLIBC__) && !defined(__UCLIBC__)
    return cMappings().wideAsciiPlain && threadUpperTable() == cMappings().byteTable;
#else
    return false;
#endif
}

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
