#include "pelrin/VersionStamp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

namespace {

using vyn::pelrin::versionStampTable;

constexpr char kPelrin[] = PELRIN_TEST_PELRIN;
constexpr char kConfiguration[] = PELRIN_TEST_CONFIGURATION;
constexpr std::size_t kEntryCount = 9;

// An entry of the table: its exact text, or, for values left to the maker, the key with a
// pattern the value must match.
struct StampEntry {
    const char* key;
    std::string valuePattern;
};

std::string literal(const char* text) {
    return std::regex_replace(text, std::regex(R"([.()])"), R"(\$&)");
}

const StampEntry kExpected[kEntryCount] = {
    {"CompanyName", ".+"},
    {"LegalCopyright", ".+"},
    {"ProductName", "PELRIN"},
    {"OriginalFilename", "pelrin"},
    {"FileDescription", "VYN Web Server Certificate Initializer"},
    {"ProductVersion", literal("21.5.0f0")},
    {"FileVersion", literal("21.5.0f0")},
    {"InternalName", literal("PELRIN 21.5.0f0")},
    // The compiler's __DATE__ and __TIME__, then the configuration it was built in.
    {"Comments", R"([A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9], )" +
                     literal(kConfiguration)},
};

TEST(VersionStamp, TableHoldsTheNineEntriesInOrderThenNull) {
    const char* const* table = versionStampTable();
    ASSERT_NE(table, nullptr);
    for (std::size_t i = 0; i < kEntryCount; ++i) {
        SCOPED_TRACE(kExpected[i].key);
        ASSERT_NE(table[i], nullptr);
        const std::regex pattern("nVYNVersion_" + std::string(kExpected[i].key) + "=" +
                                 kExpected[i].valuePattern);
        EXPECT_TRUE(std::regex_match(table[i], pattern)) << table[i];
    }
    EXPECT_EQ(table[kEntryCount], nullptr);
}

std::string fileBytes(const char* path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// The stamp is for whoever inspects the file, so it is checked in the built executable, not
// only in this program's copy of the table.
TEST(VersionStamp, BuiltToolCarriesTheStringsInTableOrder) {
    const std::string bytes = fileBytes(kPelrin);
    ASSERT_FALSE(bytes.empty()) << "cannot read " << kPelrin;
    const char* const* table = versionStampTable();
    std::size_t from = 0;
    for (std::size_t i = 0; i < kEntryCount; ++i) {
        SCOPED_TRACE(table[i]);
        // With its terminator, so that a longer string merely starting with it does not count.
        const std::string entry(table[i], std::strlen(table[i]) + 1);
        const std::size_t at = bytes.find(entry, from);
        ASSERT_NE(at, std::string::npos) << "missing, or not after the previous entry";
        from = at + entry.size();
    }
}

} // namespace
