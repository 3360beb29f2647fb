// The record members of StringBase: serializedSize, serialize and deserialize. The layouts and
// contracts are at the declarations in qor/StringBase.h; this header, included at its end, holds
// the definitions.
//
// The length field of every layout counts exactly the payload bytes after it, so a record is
// always 4 + length bytes. Readers check the whole record against the limit before they touch
// the string, and validate what they can (the String terminator, the UTF-8) before they resize
// its block.
#pragma once

#include "qor/StringBase.h"
#include "qor/Utf8ToWide.h"
#include "qor/WideToUtf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>

namespace vyn::qor {

namespace detail {

inline constexpr std::uint32_t kRecordLengthBytes = 4;
// The largest payload a record can announce so that the record's size still fits 32 bits.
inline constexpr std::uint32_t kRecordPayloadCap = 0xFFFFFFFFu - kRecordLengthBytes;
inline constexpr std::uint32_t kRecordTerminatorLine = 1660;

// BufferOverflow without a location: the output range cannot take the record.
[[noreturn]] void throwRecordOverflow();
// DeserializationError without a location: the input ends before the record does.
[[noreturn]] void throwRecordTruncated();
// DeserializationError, line 1660, file "qor/StringBase": a String or AsciiString record
// whose length is 0 or whose last payload byte is not 0.
[[noreturn]] void throwRecordUnterminated();

// The exact UTF-8 length of [first, last) as a WString record's payload, without the 32-bit
// cap of the size functions (a value above kRecordPayloadCap cannot be written).
[[nodiscard]] std::uint64_t wideRecordPayload(const wchar_t* first, const wchar_t* last) noexcept;

[[nodiscard]] constexpr std::uint32_t saturatingAdd(std::uint32_t a, std::uint32_t b) noexcept {
    return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b;
}

// Bytes from cursor to limit; 0 for a null cursor or one beyond the limit.
[[nodiscard]] inline std::size_t bytesBetween(const std::uint8_t* cursor,
                                              const std::uint8_t* limit) noexcept {
    if (cursor == nullptr || std::less<const std::uint8_t*>()(limit, cursor)) {
        return 0;
    }
    return static_cast<std::size_t>(limit - cursor);
}

} // namespace detail

template <class E, class Enc>
std::uint32_t StringBase<E, Enc>::serializedSize() const noexcept {
    if constexpr (std::is_same_v<Enc, WideCharset>) {
        return wideToUtf8Length(begin_, end_, detail::kRecordPayloadCap) +
               detail::kRecordLengthBytes;
    } else if constexpr (std::is_same_v<Enc, Utf8Charset>) {
        return detail::saturatingAdd(size(), detail::kRecordLengthBytes);
    } else {
        return detail::saturatingAdd(detail::saturatingAdd(size(), 1), detail::kRecordLengthBytes);
    }
}

template <class E, class Enc>
void StringBase<E, Enc>::serialize(std::uint8_t*& cursor, const std::uint8_t* limit) const {
    const std::uint64_t payload = recordPayloadBytes();
    if (payload > detail::kRecordPayloadCap ||
        payload + detail::kRecordLengthBytes > detail::bytesBetween(cursor, limit)) {
        detail::throwRecordOverflow();
    }
    const auto length = static_cast<std::uint32_t>(payload);
    std::uint8_t* out = cursor;
    std::memcpy(out, &length, detail::kRecordLengthBytes);
    out += detail::kRecordLengthBytes;
    if constexpr (std::is_same_v<Enc, WideCharset>) {
        if (length != 0) {
            char* const bytes = reinterpret_cast<char*>(out);
            (void)wideToUtf8(begin_, end_, bytes, bytes + length);
        }
    } else {
        // The terminator of String and AsciiString is the block's own NUL, copied with the text.
        std::memcpy(out, begin_, length);
    }
    cursor = out + length;
}

template <class E, class Enc>
void StringBase<E, Enc>::deserialize(const std::uint8_t*& cursor, const std::uint8_t* limit) {
    const std::size_t available = detail::bytesBetween(cursor, limit);
    if (available < detail::kRecordLengthBytes) {
        detail::throwRecordTruncated();
    }
    std::uint32_t length = 0;
    std::memcpy(&length, cursor, detail::kRecordLengthBytes);
    if (available - detail::kRecordLengthBytes < length) {
        detail::throwRecordTruncated();
    }
    const std::uint8_t* const payload = cursor + detail::kRecordLengthBytes;
    if (overlapsBlock(payload, length)) {
        // Resizing the block could pull the record from under the reader.
        StringBase fresh;
        fresh.readPayload(payload, length);
        swap(fresh);
    } else {
        readPayload(payload, length);
    }
    cursor = payload + length;
}

// The length field of this string's record: exact, so that serialize can refuse what the
// saturated serializedSize cannot express.
template <class E, class Enc>
std::uint64_t StringBase<E, Enc>::recordPayloadBytes() const noexcept {
    if constexpr (std::is_same_v<Enc, WideCharset>) {
        return detail::wideRecordPayload(begin_, end_);
    } else if constexpr (std::is_same_v<Enc, Utf8Charset>) {
        return size();
    } else {
        return std::uint64_t{size()} + 1;
    }
}

template <class E, class Enc>
bool StringBase<E, Enc>::overlapsBlock(const std::uint8_t* p, std::uint32_t n) const noexcept {
    const std::less<const std::uint8_t*> before;
    const auto* first = reinterpret_cast<const std::uint8_t*>(begin_);
    const auto* last = reinterpret_cast<const std::uint8_t*>(limit_ + 1);
    return n != 0 && before(p, last) && before(first, p + n);
}

// The payload lies in [payload, payload + length), outside this string's block.
template <class E, class Enc>
void StringBase<E, Enc>::readPayload(const std::uint8_t* payload, std::uint32_t length) {
    if constexpr (std::is_same_v<Enc, WideCharset>) {
        const char* const first = reinterpret_cast<const char*>(payload);
        const char* const last = first + length;
        // Counting validates every sequence, so decoding into the exact block cannot fail.
        const std::uint32_t k = utf8ToWideLength(first, last);
        prepareAssign(k);
        if (k != 0) {
            (void)utf8ToWide(first, last, begin_, begin_ + k);
        }
        terminateAt(k);
    } else if constexpr (std::is_same_v<Enc, Utf8Charset>) {
        prepareAssign(length);
        detail::copyElements(begin_, reinterpret_cast<const E*>(payload), length);
        terminateAt(length);
    } else {
        if (length == 0 || payload[length - 1] != 0) {
            detail::throwRecordUnterminated();
        }
        prepareAssign(length - 1);
        detail::copyElements(begin_, reinterpret_cast<const E*>(payload), length);
        end_ = begin_ + (length - 1);
    }
}

} // namespace vyn::qor
