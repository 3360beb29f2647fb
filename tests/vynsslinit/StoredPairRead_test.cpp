// VYNSSLINIT_Init reads the stored key and certificate in blocks: a pair is judged on its PEM
// blocks wherever they fall against the block boundaries, and on nothing else in the files.
#include "tests/support/TemporaryDirectory.h"
#include "tests/vynsslinit/SslinitTestSupport.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <random>
#include <string>

namespace vyn::sslinit {
namespace {

namespace fs = std::filesystem;

// Lines of random letters, as text in front of a PEM block may be; a fixed seed.
std::string preamble(std::size_t bytes) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::string text;
    while (text.size() < bytes) {
        text += static_cast<char>(text.size() % 64 == 63 ? '\n' : letter(random));
    }
    return text + "\n";
}

void prepend(const fs::path& path, const std::string& text) {
    const std::string old = test::readFile(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text << old;
}

class StoredPairReadTest : public qor::testing::TemporaryDirectoryTest {
protected:
    void SetUp() override {
        TemporaryDirectoryTest::SetUp();
        environment_.set("VYNSSLINIT_DIR", pki().string());
        for (const char* name :
             {"VYNSSLINIT_KEY", "VYNSSLINIT_VALID_DAYS", "VYNSSLINIT_RENEW_DAYS"}) {
            environment_.set(name, std::nullopt);
        }
    }

    [[nodiscard]] fs::path pki() const { return root_ / "pki"; }

    // Makes a pair, changes its files with `edit`, runs again and tells whether the same
    // files were kept.
    template <class Edit>
    bool keptAfter(Edit edit) {
        fs::remove_all(pki());
        const test::InitOutcome made = test::initialise();
        EXPECT_EQ(made.result, 1) << made.err;
        edit(pki() / "key.pem", pki() / "cert.pem");
        const std::string key = test::readFile(pki() / "key.pem");
        const std::string certificate = test::readFile(pki() / "cert.pem");
        const test::InitOutcome again = test::initialise();
        EXPECT_EQ(again.result, 1) << again.err;
        EXPECT_EQ(again.err, "");
        return test::readFile(pki() / "key.pem") == key &&
               test::readFile(pki() / "cert.pem") == certificate;
    }

    test::ScopedEnvironment environment_;
};

TEST_F(StoredPairReadTest, FindsThePairAcrossBlockBoundaries) {
    // Text before the blocks moves them onto and past the 4 KiB boundaries of the reads.
    for (const std::size_t bytes : {std::size_t{1}, std::size_t{4000}, std::size_t{4095},
                                    std::size_t{4096}, std::size_t{12345}}) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes in front");
        EXPECT_TRUE(keptAfter([bytes](const fs::path& key, const fs::path& certificate) {
            prepend(key, preamble(bytes));
            prepend(certificate, preamble(bytes));
        }));
    }
}

TEST_F(StoredPairReadTest, ReplacesAPairBrokenPastTheFirstBlock) {
    // The certificate's block starts in the first read and is cut off in the third.
    EXPECT_FALSE(keptAfter([](const fs::path&, const fs::path& certificate) {
        const std::string text = test::readFile(certificate);
        std::ofstream(certificate, std::ios::binary | std::ios::trunc)
            << preamble(4000) << text.substr(0, text.size() - 40) << preamble(5000);
    }));
}

} // namespace
} // namespace vyn::sslinit
