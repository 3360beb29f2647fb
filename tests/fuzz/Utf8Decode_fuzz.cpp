// Feeds arbitrary bytes to the UTF-8 decoder. Every input must either decode, or be rejected
// with InvalidSequence by every decoding entry point alike; any other exception escapes and
// ends the run. What decodes must encode back to exactly the input bytes, since the decoder
// accepts only shortest forms.
#include "qor/Exception.h"
#include "qor/Utf8ToWide.h"
#include "qor/WideToUtf8.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace vyn::qor;
using vyn::qor::exception::InvalidSequence;

namespace {

constexpr std::int32_t kTruncatedLine = 171;
constexpr std::int32_t kNextTruncatedLine = 322;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The line InvalidSequence recorded, or 0 when `operation` succeeded.
template <class F>
std::int32_t rejection(F&& operation) {
    try {
        operation();
    } catch (const InvalidSequence& e) {
        return e.line();
    }
    return 0;
}

std::vector<wchar_t> decodeStepwise(const char* first, const char* last) {
    std::vector<wchar_t> out;
    for (const char* p = first; p != last;) {
        wchar_t cell = 0;
        const char* next = decodeUtf8Next(p, last, cell);
        require(next > p && next <= last);
        out.push_back(cell);
        p = next;
    }
    return out;
}

// Decodes in pieces of at most `chunk` characters, as a caller with a small buffer would.
std::vector<wchar_t> decodeInChunks(const char* first, const char* last, std::uint32_t chunk) {
    std::vector<wchar_t> out;
    std::vector<wchar_t> piece(chunk);
    const char* cursor = first;
    while (cursor != last) {
        const std::uint32_t n =
            utf8ToWidePartial(cursor, last, piece.data(), piece.data() + piece.size());
        require(n > 0 && cursor <= last);
        out.insert(out.end(), piece.begin(), piece.begin() + n);
    }
    return out;
}

void checkRejectedAlike(const char* first, const char* last, std::int32_t line) {
    const auto size = static_cast<std::uint32_t>(last - first);
    std::vector<wchar_t> out(size + 1);
    require(rejection([&] { (void)utf8ToWide(first, last, out.data(), out.data() + size); }) ==
            line);
    require(rejection([&] { delete[] utf8ToWideNew(first, size); }) == line);
    const std::int32_t stepwise = rejection([&] { (void)decodeStepwise(first, last); });
    require(stepwise == (line == kTruncatedLine ? kNextTruncatedLine : line));
}

void checkRoundTrip(const char* first, const char* last, std::uint32_t count, std::uint32_t chunk) {
    const auto size = static_cast<std::uint32_t>(last - first);
    const std::unique_ptr<wchar_t[]> wide(utf8ToWideNew(first, size));
    require(wide[count] == L'\0');
    const std::vector<wchar_t> expected(wide.get(), wide.get() + count);
    require(decodeStepwise(first, last) == expected);
    require(decodeInChunks(first, last, chunk) == expected);

    const wchar_t* wideLast = wide.get() + count;
    require(wideToUtf8Length(wide.get(), wideLast) == size);
    const std::unique_ptr<char[]> bytes(wideToUtf8New(wide.get(), wideLast));
    require(size == 0 || std::memcmp(bytes.get(), first, size) == 0);
    require(bytes[size] == '\0');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input is copied so that it lies in a block of exactly its size.
    const std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
    if (size > 0) {
        std::memcpy(copy.get(), data, size);
    }
    const char* first = copy.get();
    const char* last = first + size;
    std::uint32_t count = 0;
    const std::int32_t line = rejection([&] { count = utf8ToWideLength(first, last); });
    if (line != 0) {
        checkRejectedAlike(first, last, line);
        return 0;
    }
    const std::uint32_t chunk = size == 0 ? 1u : 1u + static_cast<std::uint32_t>(data[0] % 7u);
    checkRoundTrip(first, last, count, chunk);
    return 0;
}
