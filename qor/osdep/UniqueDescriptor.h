// Ownership of one POSIX file descriptor: the owner closes it once, with one plain close
// (no retry after EINTR, since the descriptor is gone either way; no flush: see
// qor/osdep/DurableClose.h for closing files durably). Move-only; reports nothing.
#pragma once

#include <utility>

namespace vyn::qor::osdep {

class UniqueDescriptor {
public:
    UniqueDescriptor() noexcept = default;
    // Takes over `fd`; a negative value means none.
    explicit UniqueDescriptor(int fd) noexcept : fd_(fd) {}
    UniqueDescriptor(UniqueDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueDescriptor& operator=(UniqueDescriptor&& other) noexcept;
    UniqueDescriptor(const UniqueDescriptor&) = delete;
    UniqueDescriptor& operator=(const UniqueDescriptor&) = delete;
    ~UniqueDescriptor() { reset(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    // Closes the descriptor held, if any; the object holds none afterwards.
    void reset() noexcept;
    // Gives the descriptor up without closing it.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

} // namespace vyn::qor::osdep
