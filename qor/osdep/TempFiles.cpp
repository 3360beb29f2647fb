// Temporary files: names that named nothing when chosen, and files created exclusively under
// such names. Wraps getrandom, lstat and open with O_EXCL, each repeated after EINTR.
#include "qor/osdep/path.h"

#include "qor/Exception.h"
#include "qor/osdep/LocaleNames.h"
#include "qor/osdep/OSException.h"
#include "qor/osdep/PathSupport.h"
#include "qor/osdep/RetryOnInterrupt.h"
#include "qor/osdep/UniqueDescriptor.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

namespace vyn::qor::osdep {

namespace {

using detail::absoluteNameOrFail;
using detail::failAt;
using detail::failWithErrnoAt;
using detail::Follow;
using detail::hasFileType;
using detail::kCreatedFileMode;
using detail::statName;

constexpr std::int32_t kLineTempPrefix = 1449;
constexpr std::int32_t kLineTempDirectory = 1453;
constexpr std::int32_t kLineTempMissing = 1455;
constexpr std::int32_t kLineTempName = 1484;

constexpr char kTempAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::uint32_t kTempRandomLength = 6;
constexpr std::uint32_t kTempAttempts = 100;

enum class Create : bool { no, yes };

// The name stays free only while nobody else takes it, unless `create` made the file.
[[nodiscard]] WString temporaryName(const WString& prefix, const WString& given, Create create) {
    String prefixName;
    if (prefix.isEmpty() || prefix.find(separator()) != -1 ||
        !detail::toSystemName(prefix, prefixName)) {
        failAt(exception::InvalidArgument(), kLineTempPrefix);
    }
    // Not tempDirectory(): its text shows an undefined byte as "?", which names another
    // directory.
    WString directory(given);
    if (directory.isEmpty() &&
        !detail::fromSystemName(String(detail::tempDirectoryText()), directory)) {
        failAt(exception::InvalidArgument(), kLineTempDirectory);
    }
    const String directoryName = absoluteNameOrFail(directory, kLineTempDirectory);
    if (!hasFileType(directoryName.data(), Follow::yes, S_IFDIR)) {
        failAt(exception::NonexistentException(), kLineTempMissing);
    }
    const WString base = joinPath(directory, prefix);
    const String baseName = joinPath(directoryName, prefixName);
    for (std::uint32_t attempt = 0; attempt < kTempAttempts; ++attempt) {
        unsigned char random[kTempRandomLength];
        if (retryOnInterrupt([&] { return ::getrandom(random, sizeof random, 0); }) !=
            static_cast<ssize_t>(sizeof random)) {
            failWithErrnoAt(kLineTempName);
        }
        WString candidate(base);
        String candidateName(baseName);
        for (const unsigned char byte : random) {
            const char letter = kTempAlphabet[byte % (sizeof kTempAlphabet - 1)];
            candidate.append(static_cast<wchar_t>(letter));
            candidateName.append(letter);
        }
        if (create == Create::yes) {
            const UniqueDescriptor file(retryOnInterrupt([&] {
                return ::open(candidateName.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                              kCreatedFileMode);
            }));
            if (file.valid()) {
                return candidate;
            }
            if (errno != EEXIST) {
                failWithErrnoAt(kLineTempName);
            }
        } else {
            struct stat status {};
            if (!statName(candidateName.data(), Follow::no, status)) {
                if (errno == ENOENT) {
                    return candidate;
                }
                failWithErrnoAt(kLineTempName);
            }
        }
    }
    failAt(PosixError(EEXIST), kLineTempName);
}

} // namespace

WString makeTempFileName(const WString& prefix, const WString& directory) {
    return temporaryName(prefix, directory, Create::no);
}

WString createTempFile(const WString& prefix, const WString& directory) {
    return temporaryName(prefix, directory, Create::yes);
}

} // namespace vyn::qor::osdep
