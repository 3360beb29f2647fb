// BinaryFile over open, read, write, lseek, fstat, ftruncate and fsync. The exact-count loops
// clear errno before each call, so that the end of a file shows as errno 0; open, ftruncate and
// fsync are repeated after EINTR (retryOnInterrupt), the single-call transfers and seek never
// are. Every throw records a line of the "qor/osdep/BinaryFile" table.
#include "qor/osdep/BinaryFile.h"

#include "qor/Exception.h"
#include "qor/NumericCast.h"
#include "qor/SafeInteger.h"
#include "qor/osdep/DurableClose.h"
#include "qor/osdep/LocaleNames.h"
#include "qor/osdep/OSException.h"
#include "qor/osdep/RecordedLines.h"
#include "qor/osdep/RetryOnInterrupt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

namespace vyn::qor::osdep {

namespace {

namespace lines = detail::binaryFileLines;

constexpr std::uint32_t kLargestTransfer = 0x7FFFFFFFu;
constexpr std::uint32_t kLengthFieldSize = 4;
// The result of a record transfer, N + 4, is signed 32-bit: a longer content cannot be reported.
constexpr std::uint32_t kLargestRecordContent = kLargestTransfer - kLengthFieldSize;

[[noreturn]] void throwPosixError(std::int32_t line, int error) {
    exception::throwAt(PosixError(error), line, lines::kFile);
}

// errno as the failing call left it, whatever the clean-up after it does.
class SavedErrno {
public:
    SavedErrno() noexcept : error_(errno) {}
    SavedErrno(const SavedErrno&) = delete;
    SavedErrno& operator=(const SavedErrno&) = delete;
    ~SavedErrno() { errno = error_; }

private:
    int error_;
};

[[nodiscard]] std::int32_t failWith(int error) noexcept {
    errno = error;
    return -1;
}

[[nodiscard]] int openFlags(OpenMode mode) noexcept {
    int flags = 0;
    if ((mode & openReadWrite) != 0) {
        flags |= O_RDWR;
    }
    if ((mode & openRead) != 0) {
        flags |= O_RDONLY;
    }
    if ((mode & openWrite) != 0) {
        flags |= O_WRONLY;
    }
    if ((mode & openTruncate) != 0) {
        flags |= O_TRUNC;
    }
    if ((mode & openCreate) != 0) {
        flags |= O_CREAT;
    }
    return flags;
}

// The narrow path open should see, or false with errno set when there is none.
[[nodiscard]] bool systemPath(const WString& path, String& out) noexcept {
    try {
        if (detail::toSystemName(path, out)) {
            return true;
        }
        errno = path.find(L'\0') != -1 ? EINVAL : EILSEQ;
    } catch (const std::exception&) {
        // An exhausted heap; the size overflow it could also throw needs a 4 GiB path.
        errno = ENOMEM;
    }
    return false;
}

// Close-on-exec like every descriptor of the library: a program the process starts must not
// inherit the file.
[[nodiscard]] int openRepeated(const char* path, int flags) noexcept {
    flags |= O_CLOEXEC;
    return retryOnInterrupt([&] {
        return (flags & O_CREAT) != 0 ? ::open(path, flags, detail::kCreatedFileMode)
                                      : ::open(path, flags);
    });
}

[[nodiscard]] std::size_t singleTransferSize(std::uint32_t n) noexcept {
    return n < kLargestTransfer ? n : kLargestTransfer;
}

// Moves the position back by `count` bytes, in steps a 32-bit offset can hold.
void moveBack(int fd, std::uint32_t count) noexcept {
    const SavedErrno keep;
    while (count != 0) {
        const std::uint32_t step = count < kLargestTransfer ? count : kLargestTransfer;
        static_cast<void>(::lseek(fd, -static_cast<off_t>(step), SEEK_CUR));
        count -= step;
    }
}

// The loop of readFully and writeFully: `transfer` is one read or write call. Gives up on 0
// or -1 unless errno says EINTR; errno is cleared first so that the end of a file shows as 0.
template <class Byte, class Transfer>
[[nodiscard]] std::uint32_t transferFully(Byte* bytes, std::uint32_t n, Transfer transfer,
                                          bool& complete) noexcept {
    std::uint32_t done = 0;
    while (done < n) {
        errno = 0;
        const ssize_t result = transfer(bytes + done, singleTransferSize(n - done));
        if (result > 0) {
            done += static_cast<std::uint32_t>(result);
        } else if (errno != EINTR) {
            complete = false;
            return done;
        }
    }
    complete = true;
    return done;
}

[[nodiscard]] std::int32_t signedCount(std::uint32_t n) {
    return numericCast<std::int32_t>(n);
}

// Whether `fd` is a regular file that ends before `n` more bytes from its position.
[[nodiscard]] bool endsBefore(int fd, std::uint32_t n) noexcept {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    return position != -1 && status.st_size - position < static_cast<off_t>(n);
}

// Where a record write began, to be put back when it fails. Only a regular file can be
// returned to its length; a pipe or terminal has no position to return to.
class WriteMark {
public:
    explicit WriteMark(int fd) noexcept : fd_(fd) {
        struct stat status {};
        position_ = ::lseek(fd, 0, SEEK_CUR);
        regular_ = position_ != -1 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
        length_ = regular_ ? status.st_size : 0;
    }

    void rollBack() const noexcept {
        if (!regular_) {
            return;
        }
        const SavedErrno keep;
        static_cast<void>(retryOnInterrupt([this] { return ::ftruncate(fd_, length_); }));
        static_cast<void>(::lseek(fd_, position_, SEEK_SET));
    }

private:
    int fd_;
    off_t position_ = -1;
    off_t length_ = 0;
    bool regular_ = false;
};

} // namespace

std::int32_t readFully(int fd, void* buffer, std::uint32_t n) {
    if (n == 0) {
        return 0;
    }
    bool complete = false;
    const std::uint32_t done = transferFully(
        static_cast<unsigned char*>(buffer), n,
        [fd](unsigned char* to, std::size_t count) { return ::read(fd, to, count); }, complete);
    if (!complete) {
        moveBack(fd, done);
        return -1;
    }
    return signedCount(n);
}

std::int32_t writeFully(int fd, const void* bytes, std::uint32_t n) {
    if (n == 0) {
        return 0;
    }
    bool complete = false;
    static_cast<void>(transferFully(
        static_cast<const unsigned char*>(bytes), n,
        [fd](const unsigned char* from, std::size_t count) { return ::write(fd, from, count); },
        complete));
    return complete ? signedCount(n) : -1;
}

BinaryFile::BinaryFile(const WString& path, OpenMode mode, bool noThrow) {
    if (noThrow) {
        static_cast<void>(open(path, mode));
    } else {
        static_cast<void>(openOrThrow(path, mode));
    }
}

BinaryFile::BinaryFile(BinaryFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

BinaryFile& BinaryFile::operator=(BinaryFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

BinaryFile::~BinaryFile() {
    close();
}

int BinaryFile::open(const WString& path, OpenMode mode) {
    if (isOpen()) {
        return failWith(EINVAL);
    }
    const int flags = openFlags(mode);
    // Linux accepts access mode 3 (an ioctl-only descriptor, after creating the file when
    // asked to): it is refused here, as other systems refuse it, before anything is touched.
    if ((flags & O_ACCMODE) == O_ACCMODE) {
        return failWith(EINVAL);
    }
    String narrow;
    if (!systemPath(path, narrow)) {
        return -1;
    }
    fd_ = openRepeated(narrow.data(), flags);
    return fd_ == -1 ? -1 : 0;
}

int BinaryFile::openOrThrow(const WString& path, OpenMode mode) {
    if (open(path, mode) == -1) {
        throwPosixError(lines::kOpen, errno);
    }
    return 0;
}

// closeDurablyAnyway, not closeDurably: a failed flush must not leave the descriptor open
// behind an object that forgets it, and a failed close must not be repeated, since the number
// may already belong to another thread's file.
void BinaryFile::close() noexcept {
    if (isOpen()) {
        static_cast<void>(closeDurablyAnyway(std::exchange(fd_, -1)));
    }
}

std::int32_t BinaryFile::seek(std::int32_t offset, int whence) noexcept {
    if (!isOpen()) {
        return failWith(EBADF);
    }
    // A new position the result cannot hold is refused with the file left where it was: relative
    // to the end (or to data and holes) the old position is asked first; SEEK_SET always fits,
    // and SEEK_CUR tells it from the new one.
    off_t before = 0;
    if (whence != SEEK_SET && whence != SEEK_CUR) {
        before = ::lseek(fd_, 0, SEEK_CUR);
        if (before == -1) {
            return -1;
        }
    }
    const off_t position = ::lseek(fd_, offset, whence);
    if (position > static_cast<off_t>(kLargestTransfer)) {
        static_cast<void>(::lseek(fd_, whence == SEEK_CUR ? position - offset : before, SEEK_SET));
        return failWith(EOVERFLOW);
    }
    return static_cast<std::int32_t>(position);
}

std::int32_t BinaryFile::readSome(void* buffer, std::uint32_t n) noexcept {
    if (!isOpen()) {
        return failWith(EBADF);
    }
    return static_cast<std::int32_t>(::read(fd_, buffer, singleTransferSize(n)));
}

std::int32_t BinaryFile::writeSome(const void* bytes, std::uint32_t n) noexcept {
    if (!isOpen()) {
        return failWith(EBADF);
    }
    return static_cast<std::int32_t>(::write(fd_, bytes, singleTransferSize(n)));
}

std::int32_t BinaryFile::read(void* buffer, std::uint32_t n) {
    return isOpen() ? readFully(fd_, buffer, n) : failWith(EBADF);
}

std::int32_t BinaryFile::write(const void* bytes, std::uint32_t n) {
    return isOpen() ? writeFully(fd_, bytes, n) : failWith(EBADF);
}

// The buffer is enlarged first and the read goes straight into the new space; what the read
// did not fill is dropped again. Only a complete transfer can throw (a count above
// 2147483647), and then the buffer keeps all it got.
template <class Read>
std::int32_t BinaryFile::readIntoBuffer(AutoBuffer& buffer, std::uint32_t n, Read read) {
    if (!isOpen()) {
        return failWith(EBADF);
    }
    const std::uint32_t oldSize = buffer.size();
    try {
        buffer.extend(n);
    } catch (const std::exception&) {
        return failWith(ENOMEM);
    }
    const std::int32_t result = read(buffer.data() + oldSize, n);
    const std::uint32_t got = result == -1 ? 0 : static_cast<std::uint32_t>(result);
    buffer.dropBack(n - got);
    return result;
}

std::int32_t BinaryFile::readSomeInto(AutoBuffer& buffer, std::uint32_t n) {
    return readIntoBuffer(buffer, n, [this](unsigned char* to, std::uint32_t count) noexcept {
        return readSome(to, count);
    });
}

std::int32_t BinaryFile::readInto(AutoBuffer& buffer, std::uint32_t n) {
    return readIntoBuffer(buffer, n, [this](unsigned char* to, std::uint32_t count) {
        return readFully(fd_, to, count);
    });
}

std::int32_t BinaryFile::readRecord(AutoBuffer& buffer, bool swapByteOrder) {
    unsigned char field[kLengthFieldSize];
    if (read(field, kLengthFieldSize) != static_cast<std::int32_t>(kLengthFieldSize)) {
        return -1;
    }
    std::uint32_t n = 0;
    if (swapByteOrder) {
        copyReversed(kLengthFieldSize, &n, field, sourceOrdered);
    } else {
        std::memcpy(&n, field, kLengthFieldSize);
    }
    if (n > kLargestRecordContent) {
        errno = EOVERFLOW;
        moveBack(fd_, kLengthFieldSize);
        return -1;
    }
    // Only a read that would enlarge the storage asks how much is left: a length field that
    // announces more than the file holds must not make the buffer allocate all of it.
    if (n > buffer.capacity() - buffer.size() && endsBefore(fd_, n)) {
        errno = 0;
        moveBack(fd_, kLengthFieldSize);
        return -1;
    }
    if (readInto(buffer, n) == -1) {
        moveBack(fd_, kLengthFieldSize);
        return -1;
    }
    return signedCount((SafeInteger(n) + kLengthFieldSize).value());
}

std::int32_t BinaryFile::writeRecord(ByteView view, bool swapByteOrder) {
    if (!isOpen()) {
        return failWith(EBADF);
    }
    if (view.size > kLargestRecordContent) {
        return failWith(EOVERFLOW);
    }
    unsigned char field[kLengthFieldSize];
    if (swapByteOrder) {
        copyReversed(kLengthFieldSize, field, &view.size, destinationOrdered);
    } else {
        std::memcpy(field, &view.size, kLengthFieldSize);
    }
    const WriteMark mark(fd_);
    if (writeFully(fd_, field, kLengthFieldSize) == -1 ||
        writeFully(fd_, view.data, view.size) == -1) {
        mark.rollBack();
        return -1;
    }
    return signedCount((SafeInteger(view.size) + kLengthFieldSize).value());
}

int BinaryFile::truncate(std::int32_t length) {
    if (!isOpen()) {
        return failWith(EBADF);
    }
    if (retryOnInterrupt([&] { return ::ftruncate(fd_, length); }) == -1) {
        throwPosixError(lines::kTruncate, errno);
    }
    return 0;
}

int BinaryFile::sync() {
    if (!isOpen()) {
        return failWith(EBADF);
    }
    if (retryOnInterrupt([this] { return ::fsync(fd_); }) == -1) {
        throwPosixError(lines::kSync, errno);
    }
    return 0;
}

} // namespace vyn::qor::osdep
