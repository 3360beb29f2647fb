#include "qor/StringBase.h"

#include "qor/DetailedException.h"
#include "qor/Exception.h"
#include "qor/WideToUtf8.h"

namespace vyn::qor {

namespace detail {

namespace {
constexpr const char* kStringBaseFile = "qor/StringBase";
} // namespace

void throwStringOffsetOutOfRange(std::uint32_t line) {
    exception::throwAt(exception::OutOfRange2(String("String offset out of range")),
                       numericCast<std::int32_t>(line), kStringBaseFile);
}

void throwStringTooLarge() {
    exception::throwAt(exception::BoundExceeded2(String("Resulting string too large")),
                       static_cast<std::int32_t>(kReplaceTooLargeLine), kStringBaseFile);
}

void throwRecordOverflow() {
    throw exception::BufferOverflow();
}

void throwRecordTruncated() {
    throw exception::DeserializationError();
}

void throwRecordUnterminated() {
    exception::throwAt(exception::DeserializationError(),
                       static_cast<std::int32_t>(kRecordTerminatorLine), kStringBaseFile);
}

std::uint64_t wideRecordPayload(const wchar_t* first, const wchar_t* last) noexcept {
    const std::uint32_t capped = wideToUtf8Length(first, last, kRecordPayloadCap);
    // The capped count stops only before a character that would pass the cap, and no
    // character takes more than 6 bytes: below that margin the count is the whole text.
    constexpr std::uint32_t kLongestSequence = 6;
    if (capped <= kRecordPayloadCap - kLongestSequence) {
        return capped;
    }
    std::uint64_t total = 0;
    for (const wchar_t* p = first; p != last; ++p) {
        const std::int32_t n = encodeUtf8Char(nullptr, nullptr, *p, true);
        total += n < 0 ? 1u : static_cast<std::uint32_t>(n);
    }
    return total;
}

} // namespace detail

// The four kinds are compiled once here, so every member is built (and warned about) for each
// of them even where no caller uses it yet.
template class StringBase<char, LocaleCharset>;
template class StringBase<char, Utf8Charset>;
template class StringBase<char, AsciiCharset>;
template class StringBase<wchar_t, WideCharset>;

} // namespace vyn::qor
