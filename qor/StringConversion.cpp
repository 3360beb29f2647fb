#include "qor/StringConversion.h"

#include "qor/StringBase.h"
#include "qor/Utf8ToWide.h"
#include "qor/WideToUtf8.h"
#include "qor/osdep/IConv.h"
#include "qor/osdep/LocaleNames.h"

namespace vyn::qor::detail {

namespace {

template <class Enc>
constexpr const char* kIConvEncoding = nullptr;
template <>
constexpr const char* kIConvEncoding<LocaleCharset> = "";
template <>
constexpr const char* kIConvEncoding<AsciiCharset> = "US-ASCII";

// Whether iconv would give each byte from 1 to 0x7F its own value as a code point.
template <class Enc>
bool readsAsciiAsItself();
template <>
bool readsAsciiAsItself<LocaleCharset>() {
    return osdep::detail::localeIsAsciiCompatible();
}
template <>
bool readsAsciiAsItself<AsciiCharset>() {
    return true;
}

} // namespace

template <class Enc>
std::uint32_t NarrowCodec<Enc>::bound(const wchar_t* p, std::uint32_t n) {
    return osdep::wideToNarrowBound(p, p + n, kIConvEncoding<Enc>);
}

template <class Enc>
std::uint32_t NarrowCodec<Enc>::bound(const char* p, std::uint32_t n) {
    return osdep::narrowToWideBound(p, p + n, kIConvEncoding<Enc>);
}

template <class Enc>
std::uint32_t NarrowCodec<Enc>::convert(const wchar_t* p, std::uint32_t n, char* out,
                                        std::uint32_t room) {
    char* outLast = out + room;
    return osdep::wideToNarrow(p, p + n, kIConvEncoding<Enc>, out, outLast);
}

// Text of ASCII bytes alone, the usual case for names and messages, is widened here: the
// result is iconv's, without the cost of opening a conversion (iconv_open reads and maps the
// system's table of conversions), which is a noticeable part of a short program's run.
template <class Enc>
std::uint32_t NarrowCodec<Enc>::convert(const char* p, std::uint32_t n, wchar_t* out,
                                        std::uint32_t room) {
    if (n <= room && readsAsciiAsItself<Enc>() && osdep::detail::widenAscii(p, n, out)) {
        return n;
    }
    wchar_t* outLast = out + room;
    return osdep::narrowToWide(p, p + n, kIConvEncoding<Enc>, out, outLast);
}

template struct NarrowCodec<LocaleCharset>;
template struct NarrowCodec<AsciiCharset>;

std::uint32_t NarrowCodec<Utf8Charset>::bound(const wchar_t* p, std::uint32_t n) {
    return wideToUtf8Length(p, p + n);
}

std::uint32_t NarrowCodec<Utf8Charset>::bound(const char* p, std::uint32_t n) {
    return utf8ToWideLength(p, p + n);
}

std::uint32_t NarrowCodec<Utf8Charset>::convert(const wchar_t* p, std::uint32_t n, char* out,
                                                std::uint32_t room) {
    return wideToUtf8(p, p + n, out, out + room);
}

std::uint32_t NarrowCodec<Utf8Charset>::convert(const char* p, std::uint32_t n, wchar_t* out,
                                                std::uint32_t room) {
    return utf8ToWide(p, p + n, out, out + room);
}

} // namespace vyn::qor::detail
