// Classification and case mapping of single characters by a locale of the standard library.
//
// CharacterAttributes<char> and CharacterAttributes<wchar_t> behave alike and differ only in the
// ctype facet they consult. Each object holds its locale by value and looks the facet up on every
// call, so objects are independent and may be copied freely; a query or a mapping never throws.
// Only construction from a locale name can fail.
//
// The narrow queries look the character up in the facet's classification table as an unsigned
// byte, so a byte 0x80-0xFF is classified the same whether the host's char is signed or not.
//
// cLocale() is the one process-wide "C" locale; this module builds it during static
// initialisation, before main, and the language runtime's one-time guard keeps it to one
// object however many threads ask for it at the same time.
#pragma once

#include <cstdint>
#include <locale>

namespace vyn::qor::osdep {

// The process-wide "C" locale, destroyed at normal exit. Should building it ever throw, the
// exception passes and the next call tries again.
[[nodiscard]] const std::locale& cLocale();

// The C library's upper-case mapping of the byte values in the calling thread's current C locale:
// upper[b] is exactly what toupper(b) answers there, for every b from 0 to 255. `asciiOnly` is
// set when it is the "C" locale's own mapping, which takes 'a'-'z' to 'A'-'Z' and leaves every
// other byte as it is. setlocale and uselocale may change the mapping at any time, so it is
// valid only for the operation at hand: take it anew each time.
struct ByteUpperCase {
    const std::int32_t* upper;
    bool asciiOnly;
};
[[nodiscard]] ByteUpperCase currentByteUpperCase() noexcept;

// Whether the calling thread's towupper is the "C" locale's and takes L'a'-L'z' to L'A'-L'Z' and
// every other ASCII value to itself (nothing is promised about what it does above ASCII). Like
// the byte mapping, the answer holds only for the operation at hand.
[[nodiscard]] bool currentWideUpperCaseIsPlainAscii() noexcept;

template <class C>
class CharacterAttributes {
public:
    // Holds a copy of cLocale().
    CharacterAttributes();
    // Holds the standard library's locale named `name`. A name the standard library refuses
    // (null included) throws exception::InvalidArgument2 (line 110, file
    // "qor/osdep/CharacterAttributes") whose message is "Invalid argument(s): " followed by the
    // standard library's text.
    explicit CharacterAttributes(const char* name);

    [[nodiscard]] bool isUpper(C c) const { return is(std::ctype_base::upper, c); }
    [[nodiscard]] bool isLower(C c) const { return is(std::ctype_base::lower, c); }
    [[nodiscard]] bool isAlpha(C c) const { return is(std::ctype_base::alpha, c); }
    [[nodiscard]] bool isDigit(C c) const { return is(std::ctype_base::digit, c); }
    [[nodiscard]] bool isXDigit(C c) const { return is(std::ctype_base::xdigit, c); }
    [[nodiscard]] bool isSpace(C c) const { return is(std::ctype_base::space, c); }
    [[nodiscard]] bool isPrint(C c) const { return is(std::ctype_base::print, c); }
    [[nodiscard]] bool isPunct(C c) const { return is(std::ctype_base::punct, c); }
    [[nodiscard]] bool isCntrl(C c) const { return is(std::ctype_base::cntrl, c); }
    [[nodiscard]] bool isAlnum(C c) const {
        return is(std::ctype_base::alpha | std::ctype_base::digit, c);
    }
    [[nodiscard]] bool isGraph(C c) const {
        return is(std::ctype_base::alpha | std::ctype_base::digit | std::ctype_base::punct, c);
    }

    // The facet's mapping; a character without one comes back unchanged.
    [[nodiscard]] C toUpper(C c) const;
    [[nodiscard]] C toLower(C c) const;

    [[nodiscard]] const std::locale& locale() const noexcept { return locale_; }

private:
    // True when c has any of the classes in mask.
    [[nodiscard]] bool is(std::ctype_base::mask mask, C c) const;

    std::locale locale_;
};

extern template class CharacterAttributes<char>;
extern template class CharacterAttributes<wchar_t>;

} // namespace vyn::qor::osdep
