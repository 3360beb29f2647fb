// The C library's iconv as a peer of the UTF-8 codec in the benchmarks: one descriptor, opened
// once outside what is measured, reset before each conversion.
#pragma once

#include <iconv.h>

#include <cstddef>
#include <stdexcept>

namespace vyn::bench {

class IconvDescriptor {
public:
    IconvDescriptor(const char* to, const char* from) : cd_(iconv_open(to, from)) {
        if (cd_ == reinterpret_cast<iconv_t>(-1)) {
            throw std::runtime_error("iconv_open failed");
        }
    }
    ~IconvDescriptor() { iconv_close(cd_); }
    IconvDescriptor(const IconvDescriptor&) = delete;
    IconvDescriptor& operator=(const IconvDescriptor&) = delete;

    // Converts all of the input; returns the bytes written.
    std::size_t convert(const void* in, std::size_t inBytes, void* out,
                        std::size_t outBytes) const {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        auto* inPtr = const_cast<char*>(static_cast<const char*>(in));
        auto* outPtr = static_cast<char*>(out);
        const std::size_t room = outBytes;
        if (iconv(cd_, &inPtr, &inBytes, &outPtr, &outBytes) == static_cast<std::size_t>(-1)) {
            throw std::runtime_error("iconv failed");
        }
        return room - outBytes;
    }

private:
    iconv_t cd_;
};

} // namespace vyn::bench
