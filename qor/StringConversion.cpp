#include "qor/StringConversion.h"

#include "qor/StringBase.h"
#include "qor/Utf8ToWide.h"
#include "qor/WideToUtf8.h"
#include "qor/osdep/IConv.h"

namespace vyn::qor::detail {

namespace {

template <class Enc>
constexpr const char* kIConvEncoding = nullptr;
template <>
constexpr const char* kIConvEncoding<LocaleCharset> = "";
template <>
constexpr const char* kIConvEncoding<AsciiCharset> = "US-ASCII";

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

template <class Enc>
std::uint32_t NarrowCodec<Enc>::convert(const char* p, std::uint32_t n, wchar_t* out,
                                        std::uint32_t room) {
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
