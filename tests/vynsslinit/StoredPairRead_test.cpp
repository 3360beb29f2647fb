// How VYNSSLINIT_Init reads the stored pair: the files are read in blocks, and a pair is judged
// on its PEM blocks wherever they fall against the block boundaries; the key is the first key
// in its file, whatever comes before it and whatever type it has.
#include "tests/support/TemporaryDirectory.h"
#include "tests/vynsslinit/SslinitTestSupport.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstddef>
#include <fstream>
#include <random>
#include <string>

namespace vyn::sslinit {
namespace {

namespace fs = std::filesystem;
using BioPtr = OpenSslPtr<BIO, BIO_free>;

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

// `key` as PEM: its parameters alone, or the private key.
std::string pemOf(EVP_PKEY* key, bool parametersOnly) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    const int written = parametersOnly ? PEM_write_bio_Parameters(bio.get(), key)
                                       : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr,
                                                                  0, nullptr, nullptr);
    EXPECT_EQ(written, 1);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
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

TEST_F(StoredPairReadTest, TakesTheFirstKeyInTheFile) {
    struct Case {
        const char* file;
        void (*edit)(const fs::path& key);
        bool kept;
    };
    const Case cases[] = {
        {"the key's parameters in front of it",
         [](const fs::path& key) {
             const test::PkeyPtr pkey = test::readKey(key);
             prepend(key, pemOf(pkey.get(), true));
         },
         true},
        {"a key of another type in front of it",
         [](const fs::path& key) {
             const test::PkeyPtr other(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
             prepend(key, pemOf(other.get(), false));
         },
         false},
        {"a key of the same type in front of it",
         [](const fs::path& key) {
             const test::PkeyPtr other(EVP_EC_gen("P-256"));
             prepend(key, pemOf(other.get(), false));
         },
         false},
        {"only a key of another type",
         [](const fs::path& key) {
             const test::PkeyPtr other(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
             std::ofstream(key, std::ios::binary | std::ios::trunc) << pemOf(other.get(), false);
         },
         false},
        {"the key encrypted",
         [](const fs::path& key) {
             const test::PkeyPtr pkey = test::readKey(key);
             const BioPtr bio(BIO_new(BIO_s_mem()));
             static const unsigned char passphrase[] = "secret";
             ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), pkey.get(), EVP_aes_256_cbc(),
                                                     reinterpret_cast<const char*>(passphrase), 6,
                                                     nullptr, nullptr),
                       1);
             char* data = nullptr;
             const long size = BIO_get_mem_data(bio.get(), &data);
             std::ofstream(key, std::ios::binary | std::ios::trunc)
                 << std::string(data, static_cast<std::size_t>(size));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(keptAfter([&c](const fs::path& key, const fs::path&) { c.edit(key); }), c.kept);
    }
}

} // namespace
} // namespace vyn::sslinit
