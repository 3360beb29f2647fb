// The floor under the clock: a build-time constant, as init systems keep theirs, and the time
// of the last synchronisation.
#include "vynsslinit/Clock.h"

#include <sys/stat.h>

#include <algorithm>

namespace vyn::sslinit {
namespace {

constexpr auto kBuildTime = static_cast<std::time_t>(VYNSSLINIT_BUILD_TIME);

} // namespace

Clock readClock() noexcept {
    std::time_t floor = kBuildTime;
    struct stat status {};
    if (::stat(kTimesyncClockFile, &status) == 0) {
        floor = std::max(floor, status.st_mtime);
    }
    const std::time_t now = std::time(nullptr);
    return now < floor ? Clock{floor, true} : Clock{now, false};
}

} // namespace vyn::sslinit
