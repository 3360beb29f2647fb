// What the initialiser knows about the clock. A device without a battery-backed clock starts
// in 1970, or at a floor its init system sets, and is put right only once time
// synchronisation reaches the network: a clock earlier than the floor is known to be wrong,
// and then the floor is the best estimate of the real time there is. The floor is the later
// of this library's build time and the last clock synchronisation the system recorded.
#pragma once

#include <ctime>

namespace vyn::sslinit {

// Where systemd-timesyncd records each synchronisation, as the file's modification time.
inline constexpr char kTimesyncClockFile[] = "/var/lib/systemd/timesync/clock";

struct Clock {
    // The time the pair is judged against: now, or the floor when now lies before it.
    std::time_t reference;
    // True when the clock reads earlier than the floor.
    bool behind;
};

// Reads the clock and the floor. The library's build time is a constant (SOURCE_DATE_EPOCH
// where the build sets it, so that builds stay reproducible, otherwise the time the build
// tree was first configured); a synchronisation file that is missing or cannot be examined
// adds nothing to the floor.
[[nodiscard]] Clock readClock() noexcept;

} // namespace vyn::sslinit
