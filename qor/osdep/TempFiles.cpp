// Temporary files: names that named nothing when chosen, and files created exclusively under
// such names. The directory is resolved once and opened; every candidate is tried relative to
// that descriptor. Wraps getrandom, open, fstatat and openat with O_EXCL, each repeated after
// EINTR.
#include "qor/osdep/TempFiles.h"

#include "qor/Exception.h"
#include "qor/osdep/LocaleNames.h"
#include "qor/osdep/OSException.h"
#include "qor/osdep/PathSupport.h"
#include "qor/osdep/RetryOnInterrupt.h"
#include "qor/osdep/path.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace vyn::qor::osdep {

namespace {

using detail::failAt;
using detail::failWithErrnoAt;
namespace lines = detail::pathLines;

constexpr char kTempAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::uint32_t kTempRandomLength = 6;
constexpr std::uint32_t kTempAttempts = 100;

enum class Create : bool { no, yes };

// The name stays free only while nobody else takes it, unless `create` made the file, which
// is then open in the result.
[[nodiscard]] detail::TempFile temporaryName(const WString& prefix, const WString& given,
                                             Create create) {
    String prefixName;
    if (prefix.isEmpty() || prefix.find(separator()) != -1 ||
        !detail::toSystemName(prefix, prefixName)) {
        failAt(exception::InvalidArgument(), lines::kTempPrefix);
    }
    // Not tempDirectory(): its text shows an undefined byte as "?", which names another
    // directory.
    WString directory(given);
    if (directory.isEmpty() &&
        !detail::fromSystemName(String(detail::tempDirectoryText()), directory)) {
        failAt(exception::InvalidArgument(), lines::kTempDirectory);
    }
    const String directoryName = detail::absoluteNameOrFail(directory, lines::kTempDirectory);
    detail::TempFile result;
    result.directory = UniqueDescriptor(retryOnInterrupt(
        [&] { return ::open(directoryName.data(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (!result.directory.valid()) {
        // Only what says there is no such directory is reported as its absence; a lack of
        // descriptors or memory is the error it is.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
            failAt(exception::NonexistentException(), lines::kTempMissing);
        }
        failWithErrnoAt(lines::kTempName);
    }
    const int at = result.directory.get();
    const WString base = joinPath(directory, prefix);
    for (std::uint32_t attempt = 0; attempt < kTempAttempts; ++attempt) {
        unsigned char random[kTempRandomLength];
        if (retryOnInterrupt([&] { return ::getrandom(random, sizeof random, 0); }) !=
            static_cast<ssize_t>(sizeof random)) {
            failWithErrnoAt(lines::kTempName);
        }
        WString candidate(base);
        String name(prefixName);
        for (const unsigned char byte : random) {
            const char letter = kTempAlphabet[byte % (sizeof kTempAlphabet - 1)];
            candidate.append(static_cast<wchar_t>(letter));
            name.append(letter);
        }
        if (create == Create::yes) {
            detail::DurableDescriptor file(detail::createAt(at, name.data(), detail::NewEntry::file,
                                                            detail::kCreatedFileMode,
                                                            detail::Mode::masked));
            if (file.valid()) {
                result.path = std::move(candidate);
                result.name = std::move(name);
                result.file = std::move(file);
                return result;
            }
            if (errno != EEXIST) {
                failWithErrnoAt(lines::kTempName);
            }
        } else {
            struct stat status {};
            if (!detail::statusAt(at, name.data(), AT_SYMLINK_NOFOLLOW, status)) {
                if (errno == ENOENT) {
                    result.path = std::move(candidate);
                    return result;
                }
                failWithErrnoAt(lines::kTempName);
            }
        }
    }
    failAt(PosixError(EEXIST), lines::kTempName);
}

} // namespace

namespace detail {

TempFile createOpenTempFile(const WString& prefix, const WString& directory) {
    return temporaryName(prefix, directory, Create::yes);
}

} // namespace detail

WString makeTempFileName(const WString& prefix, const WString& directory) {
    return temporaryName(prefix, directory, Create::no).path;
}

WString createTempFile(const WString& prefix, const WString& directory) {
    return temporaryName(prefix, directory, Create::yes).path;
}

} // namespace vyn::qor::osdep
