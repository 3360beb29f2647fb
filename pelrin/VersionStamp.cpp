#include "pelrin/VersionStamp.h"

#include <array>
#include <cstddef>

namespace vyn::pelrin {

namespace {

constexpr std::size_t kEntryCount = 9;

// All nine strings in one object, back to back, so that the file holds them in their fixed
// order whatever a compiler does with separate literals.
constexpr char kStamp[] =
    "nVYNVersion_CompanyName=Vynmark Embedded Systems\0"
    "nVYNVersion_LegalCopyright=Copyright (C) 2026 Vynmark Embedded "
    "Systems. All rights reserved.\0"
    "nVYNVersion_ProductName=PELRIN\0"
    "nVYNVersion_OriginalFilename=pelrin\0"
    "nVYNVersion_FileDescription=VYN Web Server Certificate Initializer\0"
    "nVYNVersion_ProductVersion=21.5.0f0\0"
    "nVYNVersion_FileVersion=21.5.0f0\0"
    "nVYNVersion_InternalName=PELRIN 21.5.0f0\0"
    "nVYNVersion_Comments=" __DATE__ " " __TIME__ ", " PELRIN_BUILD_CONFIGURATION;

constexpr std::array<std::size_t, kEntryCount> entryOffsets() {
    std::array<std::size_t, kEntryCount> offsets{};
    std::size_t position = 0;
    for (std::size_t& offset : offsets) {
        offset = position;
        while (kStamp[position] != '\0') {
            ++position;
        }
        ++position;
    }
    return offsets;
}

constexpr std::array<std::size_t, kEntryCount> kOffsets = entryOffsets();
static_assert(kOffsets[kEntryCount - 1] < sizeof(kStamp), "the stamp holds nine strings");

const char* const kEntries[kEntryCount + 1] = {
    kStamp + kOffsets[0], kStamp + kOffsets[1],
    kStamp + kOffsets[2], kStamp + kOffsets[3],
    kStamp + kOffsets[4], kStamp + kOffsets[5],
    kStamp + kOffsets[6], kStamp + kOffsets[7],
    kStamp + kOffsets[8], nullptr,
};

} // namespace

const char* const* versionStampTable() noexcept {
    return kEntries;
}

} // namespace vyn::pelrin
