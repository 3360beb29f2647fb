// The owner of one POSIX file descriptor for unformatted byte I/O, over open, read, write,
// lseek, fstat, ftruncate and fsync, closed through closeDurablyAnyway.
//
// Failure is reported the C library's way: -1 with errno, by open, seek and every transfer
// (a closed file answers -1 with EBADF without a system call). openOrThrow, the throwing
// constructor, truncate and sync throw osdep::PosixError (file "qor/osdep/BinaryFile", lines 250,
// 501 and 457), built from the errno of the failing call. A count above 2147483647 that was
// transferred completely throws exception::OutOfRange (line 112 of "qor/NumericCast"), since the
// signed result cannot hold it. EINTR repeats open, the exact-count loops, ftruncate and fsync; the
// single-call transfers and seek report it.
//
// Paths reach open unaltered or not at all: a path the locale's character set cannot
// represent exactly fails with EILSEQ, one holding a NUL with EINVAL, and no file is touched.
// Created files get permissions 0600 (before the umask); every descriptor is close-on-exec.
// Offsets and lengths are signed 32-bit: a file beyond 2 GiB opens and transfers, but a
// position or length beyond 2147483647 is never narrowed into a result; it is EOVERFLOW, with
// nothing changed.
//
// A BinaryFile is not copyable; moving hands the descriptor over. One thread at a time.
#pragma once

#include "qor/AutoBuffer.h"
#include "qor/StringBase.h"

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <utility>

namespace vyn::qor::osdep {

namespace detail {
// The permissions of every file the library creates (before the umask): owner read and write.
inline constexpr mode_t kCreatedFileMode = 0600;
} // namespace detail

// Open modes, combined with |. Read-only access is openRead alone (or no access bit);
// openRead | openWrite is write-only; read-write access needs openReadWrite, and
// openReadWrite | openWrite is an invalid access mode that open refuses with EINVAL.
using OpenMode = std::uint32_t;
inline constexpr OpenMode openRead = 1;
inline constexpr OpenMode openWrite = 2;
inline constexpr OpenMode openReadWrite = 4;
inline constexpr OpenMode openTruncate = 8;
inline constexpr OpenMode openCreate = 16;

// Reads exactly n bytes into `buffer`: n, or -1 at the end of the file (errno 0) or on an
// error, and then the file position is moved back to where the call began. 0 for n = 0
// without a system call. Throws exception::OutOfRange (line 112) for n above 2147483647, after the
// read.
[[nodiscard]] std::int32_t readFully(int fd, void* buffer, std::uint32_t n);
// Writes exactly n bytes: n, or -1 on an error (what was written stays written). 0 for n = 0
// without a system call. Throws exception::OutOfRange (line 112) for n above 2147483647, after the
// write.
[[nodiscard]] std::int32_t writeFully(int fd, const void* bytes, std::uint32_t n);

class BinaryFile {
public:
    // Closed.
    BinaryFile() noexcept = default;
    // Opens with open() when noThrow is true (a failure leaves the object closed, unreported),
    // with openOrThrow() otherwise.
    BinaryFile(const WString& path, OpenMode mode, bool noThrow);
    BinaryFile(const BinaryFile&) = delete;
    BinaryFile& operator=(const BinaryFile&) = delete;
    // The other object is left closed.
    BinaryFile(BinaryFile&& other) noexcept;
    BinaryFile& operator=(BinaryFile&& other) noexcept;
    ~BinaryFile();

    // 0, or -1 with errno: EINVAL when already open (that file stays open), EILSEQ or EINVAL
    // for a refused path, ENOMEM when the path cannot be converted for lack of memory,
    // otherwise open's.
    [[nodiscard]] int open(const WString& path, OpenMode mode);
    // 0, or throws osdep::PosixError (line 250) with the errno open() left.
    int openOrThrow(const WString& path, OpenMode mode);
    // Closes durably when open (closeDurablyAnyway); a failure is not reported. When the flush
    // fails on a realtime kernel the descriptor is closed all the same, never kept or leaked.
    void close() noexcept;

    // Hands the descriptor over (-1 while closed) and leaves the object closed: for a caller
    // that must hear whether the durable close succeeds.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

    [[nodiscard]] bool isOpen() const noexcept { return fd_ != -1; }
    // The descriptor, -1 while closed; it stays the object's.
    [[nodiscard]] int fd() const noexcept { return fd_; }

    // The new position, or -1 with errno: EOVERFLOW beyond 2147483647, and then the position is
    // where it was (files may be larger; their far end is out of seek's reach).
    [[nodiscard]] std::int32_t seek(std::int32_t offset, int whence) noexcept;
    // One read or write call (of at most 2147483647 bytes): its result.
    [[nodiscard]] std::int32_t readSome(void* buffer, std::uint32_t n) noexcept;
    [[nodiscard]] std::int32_t writeSome(const void* bytes, std::uint32_t n) noexcept;
    // readFully and writeFully on this file.
    [[nodiscard]] std::int32_t read(void* buffer, std::uint32_t n);
    [[nodiscard]] std::int32_t write(const void* bytes, std::uint32_t n);
    // Append to `buffer` what one read call (readSomeInto) or an exact-count read (readInto)
    // gives, reading straight into its storage: the result of the read, and the buffer grows by
    // exactly the bytes read. -1 with ENOMEM when the buffer cannot grow by n.
    [[nodiscard]] std::int32_t readSomeInto(AutoBuffer& buffer, std::uint32_t n);
    [[nodiscard]] std::int32_t readInto(AutoBuffer& buffer, std::uint32_t n);
    // Appends the content of the record at the file position: N + 4, or -1 with the position
    // back at the start of the record and the buffer's content unchanged (errno 0 when the
    // file ends inside the record, EOVERFLOW for a length above 2147483643, whose N + 4 the result
    // cannot hold). The length field
    // is native, or reversed when swapByteOrder is set. A regular file that ends inside the
    // record leaves the capacity unchanged too: a lying length field costs no allocation.
    [[nodiscard]] std::int32_t readRecord(AutoBuffer& buffer, bool swapByteOrder);
    // Writes the view as a record: size + 4, or -1. A failed write leaves no part of the record
    // behind where the file allows it: the length and position are put back as they were
    // (bytes overwritten inside the file stay overwritten). A size above 2147483643 (size + 4
    // would not fit the result) is -1 with EOVERFLOW and writes nothing.
    [[nodiscard]] std::int32_t writeRecord(ByteView view, bool swapByteOrder);
    // 0; -1 when closed; throws osdep::PosixError (line 501) when ftruncate fails.
    int truncate(std::int32_t length);
    // 0; -1 when closed; throws osdep::PosixError (line 457) when fsync fails.
    int sync();

private:
    // readSomeInto and readInto, with `read` the call that fills the new space.
    template <class Read>
    std::int32_t readIntoBuffer(AutoBuffer& buffer, std::uint32_t n, Read read);

    int fd_ = -1;
};

} // namespace vyn::qor::osdep
