// Symbolic links: creating one and reading the text it holds. Wraps symlink, lstat and
// readlink, each repeated after EINTR. Each check and each failing call records its line of the
// "qor/osdep/path" table.
#include "qor/osdep/path.h"

#include "qor/Exception.h"
#include "qor/SafeInteger.h"
#include "qor/osdep/LocaleNames.h"
#include "qor/osdep/OSException.h"
#include "qor/osdep/PathSupport.h"
#include "qor/osdep/RetryOnInterrupt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vyn::qor::osdep {

namespace {

using detail::failAt;
using detail::failWithErrnoAt;
namespace lines = detail::pathLines;

} // namespace

void createSymbolicLink(const WString& linkPath, const WString& target) {
    const String link = detail::nameOrFail(linkPath, lines::kSymlink);
    const String text = detail::nameOrFail(target, lines::kSymlink);
    if (retryOnInterrupt([&] { return ::symlink(text.data(), link.data()); }) != 0) {
        failWithErrnoAt(lines::kSymlink);
    }
}

WString readSymbolicLink(const WString& path) {
    const String name = detail::absoluteNameOrFail(path, lines::kReadLinkArgument);
    if (!isSymbolicLink(name.data())) {
        failAt(exception::InvalidArgument(), lines::kReadLinkArgument);
    }
    struct stat status {};
    if (!detail::statName(name.data(), detail::Follow::no, status)) {
        failWithErrnoAt(lines::kReadLinkStat);
    }
    // lstat reports 0 for the links under /proc: the size is a first guess only.
    constexpr std::uint32_t kSmallestBuffer = 128;
    const std::uint32_t reported =
        status.st_size > 0 && static_cast<std::uint64_t>(status.st_size) < UINT32_MAX
            ? static_cast<std::uint32_t>(status.st_size)
            : 0;
    std::uint32_t room = (SafeInteger(reported) + 1u).value();
    room = room < kSmallestBuffer ? kSmallestBuffer : room;
    for (;;) {
        String buffer(room, '\0');
        const ssize_t length =
            retryOnInterrupt([&] { return ::readlink(name.data(), buffer.data(), room); });
        if (length < 0) {
            failWithErrnoAt(lines::kReadLink);
        }
        // A text that fills the whole buffer may have been cut.
        if (static_cast<std::uint32_t>(length) < room) {
            WString text;
            if (!detail::fromSystemName(String(buffer.data(), static_cast<std::uint32_t>(length)),
                                        text)) {
                failAt(PosixError(EILSEQ), lines::kReadLink);
            }
            return text;
        }
        room = SafeInteger(room).doubled().value();
    }
}

} // namespace vyn::qor::osdep
