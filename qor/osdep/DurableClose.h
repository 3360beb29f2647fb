// Closing that survives a crash on realtime kernels, over fcntl, fsync, fflush, close and
// fclose, and the one-time test of the kernel's "/sys/kernel/realtime" flag behind it.
//
// On a realtime kernel a descriptor or stream open for writing is flushed to stable storage
// before it is closed; on any other kernel closing is one close or fclose. Nothing here
// throws: the closing functions report failure the C library's way (-1 or EOF with errno),
// and the tests answer true or false. fcntl, fsync and fflush are repeated while they fail
// with EINTR; close and fclose are called exactly once, since after either call the
// descriptor or stream is gone whatever the result.
//
// The realtime answer is read once per process and cached in a OnceValue whose computation
// is guarded by a spin lock that sleeps between attempts instead of spinning.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace vyn::qor::osdep {

// 0 free, 1 held. Any other value is never taken by tryLock nor changed by unlock.
using SpinLockWord = std::atomic<std::int32_t>;

// One attempt to take `word` (0 to 1, acquire ordering); true when this call took it.
[[nodiscard]] bool tryLock(SpinLockWord* word) noexcept;
// Releases `word` (1 to 0, release ordering); a word that does not hold 1 is left unchanged.
void unlock(SpinLockWord* word) noexcept;

// Holds a spin-lock word for its lifetime. Between failed attempts it sleeps 0, 1, 2, ...
// milliseconds, one more each time up to `maxBackoff`, and stays there: a word that is never
// released keeps the constructor waiting for ever.
class SpinLockGuard {
public:
    static constexpr std::uint32_t defaultMaxBackoff = 100;

    explicit SpinLockGuard(SpinLockWord* word,
                           std::uint32_t maxBackoff = defaultMaxBackoff) noexcept;
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;
    ~SpinLockGuard();

private:
    SpinLockWord* word_;
};

// A byte computed on first use and cached for the rest of the process. Statically
// initialisable, so the process-wide one exists before any code can ask for it.
struct OnceValue {
    using Compute = int (*)(unsigned char* value);

    SpinLockWord lock{0};
    // Set with release ordering once *value holds the answer; the fast path reads it with
    // acquire ordering, so whoever sees it set also sees the answer.
    std::atomic<unsigned char> done{0};
    unsigned char* value;
    // Fills the byte it is given; its result is not used.
    Compute compute;

    // The cached byte as a bool, computing it first when no caller has yet. Any number of
    // threads may ask at once; compute runs exactly once.
    [[nodiscard]] bool get() noexcept;
};

// Stores 1 into *flag when the first byte of "/sys/kernel/realtime" is "1", 0 otherwise.
// -1 when the file cannot be opened, otherwise the result of closing it. Nothing is retried
// on EINTR.
int readRealtimeFlag(unsigned char* flag) noexcept;

// True when the kernel is a realtime kernel. The flag file is read on the first call only; a
// missing or unreadable file means false, cached like any other answer.
[[nodiscard]] bool isRealtimeKernel() noexcept;

// True unless `fd`'s access mode is read-only. A descriptor fcntl cannot inspect counts as
// writable, so that the flush which follows reports the error.
[[nodiscard]] bool isOpenForWriting(int fd) noexcept;

// Closes `fd`, first flushing it to stable storage when the kernel is realtime and `fd` is
// open for writing. 0 on success. When the flush fails, -1 with fsync's errno and `fd` is
// still open and still the caller's; otherwise close's result, and `fd` is released even when
// that is -1 (EINTR included). A caller that drops the result cannot tell whether it still
// owns `fd`, and so leaks it.
[[nodiscard]] int closeDurably(int fd) noexcept;

// As closeDurably, but `fd` is closed in every case: when the flush fails it is closed all the
// same and the result is -1 with fsync's errno, so the caller learns what the durable close
// reports and never keeps a descriptor it cannot tell it still owns. Otherwise close's result.
[[nodiscard]] int closeDurablyAnyway(int fd) noexcept;

// Closes `stream` like closeDurably, flushing its buffer and then its descriptor first on a
// realtime kernel. 0 on success. When fileno, fflush or fsync fails, that call's failure
// result (-1 or EOF) with its errno, and the stream is still open; otherwise fclose's result,
// and the stream is released either way. A null stream is EOF with EINVAL.
[[nodiscard]] int closeStreamDurably(std::FILE* stream) noexcept;

namespace detail {

// The seams behind the functions above, for code that must decide the answers itself.

// readRealtimeFlag on the flag file at `path`.
int readFlagFile(const char* path, unsigned char* flag) noexcept;

// closeDurably, closeDurablyAnyway and closeStreamDurably with the realtime answer given.
[[nodiscard]] int closeDurably(int fd, bool realtime) noexcept;
[[nodiscard]] int closeDurablyAnyway(int fd, bool realtime) noexcept;
[[nodiscard]] int closeStreamDurably(std::FILE* stream, bool realtime) noexcept;

// SpinLockGuard's acquisition, with the function that sleeps between attempts given.
using SleepFunction = void (*)(std::uint32_t milliseconds);
void acquireSpinLock(SpinLockWord* word, std::uint32_t maxBackoff, SleepFunction sleep) noexcept;

// The owner of a descriptor of a file being written, closed with closeDurablyAnyway when it
// goes, or earlier by close(), which reports what the durable close reports. Moving hands the
// descriptor over.
class DurableDescriptor {
public:
    // Takes over `fd` (a negative value means none); the kernel's answer decides the flush,
    // asked only when the descriptor is closed, so that taking it over leaves errno alone.
    explicit DurableDescriptor(int fd) noexcept : fd_(fd) {}
    // As above, with the realtime answer given.
    DurableDescriptor(int fd, bool realtime) noexcept
        : fd_(fd), flush_(realtime ? Flush::realtime : Flush::never) {}
    DurableDescriptor(DurableDescriptor&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), flush_(other.flush_) {}
    DurableDescriptor(const DurableDescriptor&) = delete;
    DurableDescriptor& operator=(const DurableDescriptor&) = delete;
    // Closes the descriptor held first, as close() does, and takes over the other's.
    DurableDescriptor& operator=(DurableDescriptor&& other) noexcept {
        if (this != &other) {
            static_cast<void>(close());
            fd_ = std::exchange(other.fd_, -1);
            flush_ = other.flush_;
        }
        return *this;
    }
    ~DurableDescriptor() { static_cast<void>(close()); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    // closeDurablyAnyway of the descriptor held, which is then held no more; 0 when none was.
    [[nodiscard]] int close() noexcept;

private:
    enum class Flush { asKernel, realtime, never };

    int fd_;
    Flush flush_ = Flush::asKernel;
};

} // namespace detail

} // namespace vyn::qor::osdep
