// Helpers for the tests of libvynsslinit.so.13, which they link: settings through the
// environment, Init with its standard error captured (in this process or in forked children,
// unprivileged ones included), and OpenSSL readers for what Init stored.
#pragma once

#include "vynsslinit/OpenSslPointers.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vyn::sslinit::test {

// The account unprivileged children run as ("nobody" on Debian).
inline constexpr uid_t kUnprivilegedId = 65534;

// Sets (or, given no value, unsets) environment variables for its lifetime and restores their
// earlier values afterwards.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment();

    void set(const std::string& name, const std::optional<std::string>& value);

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct InitOutcome {
    int result = -1;
    std::string err; // every byte Init wrote on standard error
};

// VYNSSLINIT_Init in this process, with standard error captured.
[[nodiscard]] InitOutcome initialise();

// VYNSSLINIT_Init in a forked child, which runs as kUnprivilegedId when `unprivileged` and
// this process is root. A child that does not end normally is reported as a test failure.
[[nodiscard]] InitOutcome initialiseInChild(bool unprivileged);

// `count` forked children that all call VYNSSLINIT_Init at the same moment (they wait on one
// pipe until it closes); the results, in order.
[[nodiscard]] std::vector<InitOutcome> initialiseConcurrently(int count);

using sslinit::PkeyPtr;
using sslinit::X509Ptr;

// Null when the file cannot be read or parsed.
[[nodiscard]] PkeyPtr readKey(const std::filesystem::path& path);
[[nodiscard]] X509Ptr readCertificate(const std::filesystem::path& path);

// A self-signed certificate for `key` valid from `fromDays` to `toDays` days from now.
[[nodiscard]] X509Ptr certificateFor(EVP_PKEY* key, long fromDays, long toDays);
// Writes `certificate` as PEM to `path`, replacing it.
void writeCertificate(const std::filesystem::path& path, X509* certificate);

// A new P-256 key and a certificate for it with the names the library writes (subject CN
// `hostName`; alternative names `hostName`, localhost, 127.0.0.1 and ::1), signed with
// `digest`, valid from `notBefore` to `notAfter` (seconds since 1970), stored as the pair in
// `directory` (the key with mode 0600).
void writePairLikeTheLibrary(const std::filesystem::path& directory, const std::string& hostName,
                             const EVP_MD* digest, std::int64_t notBefore, std::int64_t notAfter,
                             EVP_PKEY* key = nullptr);

// Everything read from `fd` up to its end (or a read error).
[[nodiscard]] std::string readAll(int fd);

// The file's bytes; empty when it cannot be read.
[[nodiscard]] std::string readFile(const std::filesystem::path& path);

} // namespace vyn::sslinit::test
