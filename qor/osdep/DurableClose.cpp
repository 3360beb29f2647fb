// Wraps open, read, fcntl, fsync, fflush, fileno, close and fclose. Every failure is handed
// back as the C library reports it; fcntl, fsync and fflush are repeated after EINTR, close and
// fclose never are, and the flag file's open and read are tried once. The process-wide
// realtime answer is constant-initialised, so no caller can see it before it exists.
#include "qor/osdep/DurableClose.h"

#include "qor/osdep/RetryOnInterrupt.h"
#include "qor/osdep/Sleep.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vyn::qor::osdep {

namespace {

constexpr char realtimeFlagPath[] = "/sys/kernel/realtime";

unsigned char realtimeAnswer = 0;
OnceValue realtimeKernel{{0}, {0}, &realtimeAnswer, &readRealtimeFlag};

int syncDescriptor(int fd) noexcept {
    return retryOnInterrupt([fd] { return ::fsync(fd); });
}

} // namespace

bool tryLock(SpinLockWord* word) noexcept {
    std::int32_t expected = 0;
    return word->compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                         std::memory_order_relaxed);
}

void unlock(SpinLockWord* word) noexcept {
    std::int32_t expected = 1;
    word->compare_exchange_strong(expected, 0, std::memory_order_release,
                                  std::memory_order_relaxed);
}

SpinLockGuard::SpinLockGuard(SpinLockWord* word, std::uint32_t maxBackoff) noexcept : word_(word) {
    detail::acquireSpinLock(word_, maxBackoff, &sleepMilliseconds);
}

SpinLockGuard::~SpinLockGuard() {
    unlock(word_);
}

bool OnceValue::get() noexcept {
    if (done.load(std::memory_order_acquire) != 0) {
        return *value != 0;
    }
    {
        const SpinLockGuard guard(&lock);
        if (done.load(std::memory_order_acquire) == 0) {
            static_cast<void>(compute(value));
            done.store(1, std::memory_order_release);
        }
    }
    return *value != 0;
}

int readRealtimeFlag(unsigned char* flag) noexcept {
    return detail::readFlagFile(realtimeFlagPath, flag);
}

bool isRealtimeKernel() noexcept {
    return realtimeKernel.get();
}

bool isOpenForWriting(int fd) noexcept {
    const int flags = retryOnInterrupt([fd] { return ::fcntl(fd, F_GETFL); });
    return flags == -1 || (flags & O_ACCMODE) != 0;
}

int closeDurably(int fd) noexcept {
    return detail::closeDurably(fd, isRealtimeKernel());
}

int closeDurablyAnyway(int fd) noexcept {
    return detail::closeDurablyAnyway(fd, isRealtimeKernel());
}

int closeStreamDurably(std::FILE* stream) noexcept {
    return detail::closeStreamDurably(stream, isRealtimeKernel());
}

namespace detail {

int readFlagFile(const char* path, unsigned char* flag) noexcept {
    *flag = 0;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return -1;
    }
    char first = 0;
    if (::read(fd, &first, 1) == 1 && first == '1') {
        *flag = 1;
    }
    return ::close(fd);
}

int closeDurably(int fd, bool realtime) noexcept {
    if (realtime && isOpenForWriting(fd) && syncDescriptor(fd) == -1) {
        return -1;
    }
    return ::close(fd);
}

int closeDurablyAnyway(int fd, bool realtime) noexcept {
    if (realtime && isOpenForWriting(fd) && syncDescriptor(fd) == -1) {
        const int flushError = errno;
        static_cast<void>(::close(fd));
        errno = flushError;
        return -1;
    }
    return ::close(fd);
}

int DurableDescriptor::close() noexcept {
    if (fd_ < 0) {
        return 0;
    }
    const bool realtime =
        flush_ == Flush::asKernel ? isRealtimeKernel() : flush_ == Flush::realtime;
    return closeDurablyAnyway(std::exchange(fd_, -1), realtime);
}

int closeStreamDurably(std::FILE* stream, bool realtime) noexcept {
    if (stream == nullptr) {
        errno = EINVAL;
        return EOF;
    }
    if (realtime) {
        const int fd = ::fileno(stream);
        if (fd == -1) {
            return -1;
        }
        if (isOpenForWriting(fd)) {
            const int flushed = retryOnInterrupt([stream] { return std::fflush(stream); });
            if (flushed != 0) {
                return flushed;
            }
            if (syncDescriptor(fd) == -1) {
                return -1;
            }
        }
    }
    return std::fclose(stream);
}

void acquireSpinLock(SpinLockWord* word, std::uint32_t maxBackoff, SleepFunction sleep) noexcept {
    std::uint32_t backoff = 0;
    while (!tryLock(word)) {
        sleep(backoff);
        if (backoff < maxBackoff) {
            ++backoff;
        }
    }
}

} // namespace detail

} // namespace vyn::qor::osdep
