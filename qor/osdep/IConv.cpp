// Wraps iconv_open, iconv and iconv_close. A refused encoding name throws InvalidLocale; a
// failing iconv call is never reported: the lenient loop replaces the offending unit with '?',
// the strict conversion answers false.
#include "qor/osdep/IConv.h"

#include "qor/Exception.h"
#include "qor/NumericCast.h"
#include "qor/SafeInteger.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <utility>

namespace vyn::qor::osdep {

namespace {

constexpr const char* kSourceFile = "qor/osdep/IConv";
constexpr std::int32_t kInvalidLocaleLine = 71;
constexpr const char* kWideEncoding = "wchar_t";
constexpr std::size_t kConversionFailed = static_cast<std::size_t>(-1);
constexpr std::uint32_t kWideSize = static_cast<std::uint32_t>(sizeof(wchar_t));
constexpr std::uint32_t kLastCodePoint = 0x10FFFF;
static_assert(sizeof(wchar_t) == 4, "the wide side is one 32-bit code point per element");

// One open conversion descriptor; closed exactly once, also when the conversion throws.
class Descriptor {
public:
    Descriptor(const char* to, const char* from) : handle_(iconv_open(to, from)) {
        if (handle_ == reinterpret_cast<iconv_t>(static_cast<std::intptr_t>(-1))) {
            exception::throwAt(exception::InvalidLocale{}, kInvalidLocaleLine, kSourceFile);
        }
    }
    ~Descriptor() { iconv_close(handle_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    // iconv's own interface: advances the cursors, returns the irreversible count or
    // kConversionFailed with errno set.
    std::size_t convert(char*& in, std::size_t& inLeft, char*& out, std::size_t& outLeft) noexcept {
        return iconv(handle_, &in, &inLeft, &out, &outLeft);
    }
    // Writes the sequence that returns a stateful encoding to its initial state.
    std::size_t reset(char*& out, std::size_t& outLeft) noexcept {
        return iconv(handle_, nullptr, nullptr, &out, &outLeft);
    }

private:
    iconv_t handle_;
};

template <class T>
std::uint32_t rangeSize(const T* first, const T* last) {
    return numericCast<std::uint32_t>(last - first);
}

// glibc declares iconv's input as char**, though it never writes through it.
char* inputCursor(const void* first) {
    return const_cast<char*>(static_cast<const char*>(first));
}

// The unit-by-unit replacement loop shared by both directions. `inUnit` is the size of one
// input unit, `replacement` one output unit of '?'. Returns the end of the output written.
char* convertReplacing(Descriptor& descriptor, char* in, std::size_t inLeft, std::size_t inUnit,
                       char* out, std::size_t outLeft, const void* replacement,
                       std::size_t outUnit) noexcept {
    while (inLeft != 0 && outLeft != 0) {
        if (descriptor.convert(in, inLeft, out, outLeft) != kConversionFailed) {
            continue;
        }
        if (inLeft == 0 || outLeft < outUnit) {
            break;
        }
        std::memcpy(out, replacement, outUnit);
        out += outUnit;
        outLeft -= outUnit;
        const std::size_t skipped = std::min(inUnit, inLeft);
        in += skipped;
        inLeft -= skipped;
    }
    return out;
}

// Narrow text that ends at its first NUL or after maxLength bytes, whichever is first; memchr
// stops at the first NUL, so nothing past either is read.
std::uint32_t boundedLength(const char* text, std::uint32_t maxLength) noexcept {
    const void* nul = std::memchr(text, 0, maxLength);
    return nul == nullptr ? maxLength
                          : static_cast<std::uint32_t>(static_cast<const char*>(nul) - text);
}

// Runs one iconv step (a conversion, or the reset when `in` is null) to completion into
// `output` after its first `used` bytes, doubling it whenever it runs out (OutOfRange from
// SafeInteger when it would pass 32 bits). False when the step cannot be done exactly.
bool convertExactly(Descriptor& descriptor, char** in, std::size_t* inLeft, std::string& output,
                    std::size_t& used) {
    for (;;) {
        char* out = output.data() + used;
        std::size_t outLeft = output.size() - used;
        const std::size_t result = in == nullptr ? descriptor.reset(out, outLeft)
                                                 : descriptor.convert(*in, *inLeft, out, outLeft);
        const int error = errno;
        used = static_cast<std::size_t>(out - output.data());
        if (result == 0) {
            return true;
        }
        // A positive count means characters were replaced by approximations.
        if (result != kConversionFailed || error != E2BIG) {
            return false;
        }
        output.resize(SafeInteger(numericCast<std::uint32_t>(output.size())).doubled().value());
    }
}

// Elements for `count` units and their terminator. The byte size is checked too, so that the
// element count handed to new[] never stands for more than 32 bits of storage.
template <class T>
std::uint32_t elementsWithTerminator(std::uint32_t count) {
    const SafeInteger elements = SafeInteger(count) + 1u;
    static_cast<void>(elements * static_cast<std::uint32_t>(sizeof(T)));
    return elements.value();
}

// The wide values a name may hold: code points, without the C library's extension of UTF-8 to
// 31-bit values (which yields byte sequences no other UTF-8 reader accepts) and without NUL,
// which would end the name early at the system call.
bool isNameCharacter(wchar_t character) noexcept {
    const auto value = static_cast<std::uint32_t>(character);
    return value != 0 && value <= kLastCodePoint;
}

template <class T>
std::unique_ptr<T[]> terminatedEmpty() {
    std::unique_ptr<T[]> buffer(new T[1]);
    buffer[0] = T{};
    return buffer;
}

// Both directions of the lenient conversion over typed ranges.
template <class In, class Out>
std::uint32_t convertRange(const In* first, const In* last, const char* to, const char* from,
                           Out* outFirst, Out*& outLast) {
    const std::uint32_t inSize = rangeSize(first, last);
    const std::uint32_t outSize = rangeSize(outFirst, outLast);
    if (inSize == 0) {
        outLast = outFirst;
        return 0;
    }
    Descriptor descriptor(to, from);
    const auto replacement = static_cast<Out>('?');
    char* const outStart = reinterpret_cast<char*>(outFirst);
    char* const outEnd = convertReplacing(
        descriptor, inputCursor(first), std::size_t{inSize} * sizeof(In), sizeof(In), outStart,
        std::size_t{outSize} * sizeof(Out), &replacement, sizeof(Out));
    const auto written =
        static_cast<std::uint32_t>(static_cast<std::size_t>(outEnd - outStart) / sizeof(Out));
    outLast = outFirst + written;
    return written;
}

// The allocating forms: `bound` units of room plus the terminator, held until handed out.
template <class Out, class In>
Out* convertToNew(const In* first, const In* last, std::uint32_t bound, const char* to,
                  const char* from) {
    if (bound == 0) {
        return terminatedEmpty<Out>().release();
    }
    std::unique_ptr<Out[]> buffer(new Out[elementsWithTerminator<Out>(bound)]);
    Out* end = buffer.get() + bound;
    convertRange(first, last, to, from, buffer.get(), end);
    *end = Out{};
    return buffer.release();
}

} // namespace

std::uint32_t narrowToWideBound(const char* first, const char* last, const char*) {
    return rangeSize(first, last);
}

std::uint32_t wideToNarrowBound(const wchar_t* first, const wchar_t* last, const char*) {
    return (SafeInteger(rangeSize(first, last)) * 4u).value();
}

std::uint32_t narrowToWide(const char* first, const char* last, const char* encoding,
                           wchar_t* outFirst, wchar_t*& outLast) {
    return convertRange(first, last, kWideEncoding, encoding, outFirst, outLast);
}

std::uint32_t wideToNarrow(const wchar_t* first, const wchar_t* last, const char* encoding,
                           char* outFirst, char*& outLast) {
    return convertRange(first, last, encoding, kWideEncoding, outFirst, outLast);
}

wchar_t* narrowToWideNew(const char* first, const char* last, const char* encoding) {
    return convertToNew<wchar_t>(first, last, narrowToWideBound(first, last, encoding),
                                 kWideEncoding, encoding);
}

wchar_t* narrowToWideNew(const char* text, std::uint32_t maxLength, const char* encoding) {
    if (text == nullptr) {
        return terminatedEmpty<wchar_t>().release();
    }
    return narrowToWideNew(text, text + boundedLength(text, maxLength), encoding);
}

char* wideToNarrowNew(const wchar_t* first, const wchar_t* last, const char* encoding) {
    return convertToNew<char>(first, last, wideToNarrowBound(first, last, encoding), encoding,
                              kWideEncoding);
}

char* wideToNarrowNew(const wchar_t* text, const char* encoding) {
    if (text == nullptr) {
        return terminatedEmpty<char>().release();
    }
    return wideToNarrowNew(text, text + std::wcslen(text), encoding);
}

bool wideToNarrowExact(const wchar_t* first, const wchar_t* last, const char* encoding,
                       std::unique_ptr<char[]>& out, std::uint32_t& outLength) {
    const std::uint32_t bound = wideToNarrowBound(first, last, encoding);
    if (!std::all_of(first, last, isNameCharacter)) {
        return false;
    }
    if (bound == 0) {
        out = terminatedEmpty<char>();
        outLength = 0;
        return true;
    }
    Descriptor descriptor(encoding, kWideEncoding);
    std::string output(bound, '\0');
    std::size_t used = 0;
    char* in = inputCursor(first);
    std::size_t inLeft = std::size_t{rangeSize(first, last)} * kWideSize;
    if (!convertExactly(descriptor, &in, &inLeft, output, used) ||
        !convertExactly(descriptor, nullptr, nullptr, output, used) ||
        std::memchr(output.data(), 0, used) != nullptr) {
        return false;
    }
    const std::uint32_t length = numericCast<std::uint32_t>(used);
    auto text = std::make_unique<char[]>(std::size_t{length} + 1);
    std::memcpy(text.get(), output.data(), length);
    out = std::move(text);
    outLength = length;
    return true;
}

} // namespace vyn::qor::osdep
