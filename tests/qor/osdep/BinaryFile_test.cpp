/*
 * Runs BinaryFile on real files, sparse files and FIFOs in a temporary directory and checks what
 * callers can rely on. Most operations answer -1 and leave the reason in errno, with errno 0
 * meaning that the file simply ended; the throwing ones raise a PosixError that carries file, line
 * and error code. A recurring rule is that a failed exact read, record transfer or seek leaves the
 * file position, the caller's buffer and the file's content as they were. Tests therefore preset
 * errno, start buffers with a marker byte and compare position and content afterwards.
 * Process-wide limits are changed in a forked child, and interrupted calls are provoked with
 * signals while a FIFO blocks.
 */
#include "qor/osdep/BinaryFile.h"

#include "qor/Exception.h"
#include "qor/detail/AllocationFaultHook.h"
#include "qor/osdep/OSException.h"
#include "tests/support/Interrupter.h"
#include "tests/support/LargeInodes.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace vyn::qor::osdep {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Each byte of the path becomes one wide character with no decoding, so this is right only for
// ASCII paths.
WString widePath(const fs::path& path) {
    const std::string narrow = path.string();
    const std::wstring wide(narrow.begin(), narrow.end());
    return WString(wide.data(), static_cast<std::uint32_t>(wide.size()));
}

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes bytesOf(const AutoBuffer& buffer) {
    return Bytes(buffer.data(), buffer.data() + buffer.size());
}

// The view is made from the vector's own pointer, so the vector must outlive its use and must not
// be resized meanwhile.
ByteView viewOf(const Bytes& bytes) {
    return {bytes.data(), static_cast<std::uint32_t>(bytes.size())};
}

// A generator with a fixed seed gives the same bytes on every run, and a shorter pattern is a
// prefix of a longer one. Misplaced or repeated blocks show up, which a constant fill would hide.
Bytes patternBytes(std::uint32_t n) {
    Bytes bytes(n);
    std::uint32_t state = 12345;
    for (unsigned char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        // Bits 23 to 30 are used because the low bits of such a generator repeat after very short
        // periods.
        byte = static_cast<unsigned char>(state >> 23);
    }
    return bytes;
}

// The operation must throw a PosixError; an exception of another type is not caught here and fails
// the test through the framework. `line` is compared with the line the error recorded, so the
// numbers passed by the tests have to follow when those recorded lines move.
void expectPosixError(const std::function<void()>& operation, std::int32_t line, int code) {
    try {
        operation();
        ADD_FAILURE() << "nothing thrown";
    } catch (const PosixError& error) {
        EXPECT_EQ(error.line(), line);
        EXPECT_STREQ(error.file(), "qor/osdep/BinaryFile");
        EXPECT_EQ(error.osErrorCode(), code);
    }
}

// Sets the umask for the scope of a test.
class Umask {
public:
    // The system call sets the new mask and returns the old one, which the destructor puts back.
    // The mask belongs to the whole process, so without that it would affect files created by
    // later tests.
    explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;
    ~Umask() { ::umask(previous_); }

private:
    mode_t previous_;
};

// A record of 256 bytes with its length in native order, 65536 when read swapped.
Bytes recordOf256() {
    // On a little-endian host these bytes are 1 * 256; taken from the other end they are 1 *
    // 65536. The length fields written out by hand in the tests below assume such a host.
    Bytes record = {0, 1, 0, 0};
    const Bytes content = patternBytes(256);
    record.insert(record.end(), content.begin(), content.end());
    return record;
}

class BinaryFileTest : public testing::TemporaryDirectoryTest {
protected:
    [[nodiscard]] fs::path pathOf(const std::string& name) const { return root_ / name; }
    [[nodiscard]] WString wideOf(const std::string& name) const { return widePath(pathOf(name)); }
    // Reads through a separate stream, so the position of a BinaryFile open on the same file does
    // not move.
    [[nodiscard]] Bytes contentOf(const std::string& name) const {
        std::ifstream stream(pathOf(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    }
    void write(const std::string& name, const Bytes& bytes) const {
        directory_.writeFile(name, std::string(bytes.begin(), bytes.end()));
    }
    // Open on `name`, which holds `text`.
    [[nodiscard]] BinaryFile openWith(const std::string& text,
                                      OpenMode mode = openReadWrite) const {
        directory_.writeFile("data", text);
        BinaryFile file;
        // The ASSERT macros return without a value and cannot be used in a function that returns
        // one. A failed open is therefore only recorded here, and the caller goes on with a closed
        // file.
        EXPECT_EQ(file.open(wideOf("data"), mode), 0);
        return file;
    }
};

// Moving by zero reports the position without changing it. The answer is -1 when the position does
// not fit in the signed 32-bit result.
std::int32_t positionOf(BinaryFile& file) {
    return file.seek(0, SEEK_CUR);
}

// What one read and one write answer on the file, -1 or the count.
struct Access {
    bool readable;
    bool writable;
};

Access accessOf(BinaryFile& file) {
    unsigned char byte = 0;
    // At the end of the file a read gives 0, not -1, so an empty, newly created file still counts
    // as readable.
    const bool readable = file.readSome(&byte, 1) != -1;
    // This really writes a byte when the mode allows it, so the file's content must not be relied
    // on after this probe.
    const bool writable = file.writeSome("w", 1) == 1;
    return {readable, writable};
}

TEST_F(BinaryFileTest, OpenModesMapToAccessModes) {
    // The write bit decides over the read bit, and no access bits at all means read-only. The
    // read-write bit cannot be combined with the write bit: that gives EINVAL even when creation
    // is requested.
    const struct {
        const char* name;
        OpenMode mode;
        bool exists;
        int errorNumber; // 0: opens
        Access access;
    } cases[] = {
        {"read, missing", openRead, false, ENOENT, {}},
        {"no bits, missing", 0, false, ENOENT, {}},
        {"read", openRead, true, 0, {true, false}},
        {"no bits is read-only", 0, true, 0, {true, false}},
        {"write", openWrite, true, 0, {false, true}},
        {"read and write bits are write-only", openRead | openWrite, true, 0, {false, true}},
        {"read-write", openReadWrite, true, 0, {true, true}},
        {"read-write with the write bit is invalid", openReadWrite | openWrite, true, EINVAL, {}},
        {"invalid, and nothing created", openReadWrite | openWrite | openCreate, false, EINVAL, {}},
        {"create", openReadWrite | openCreate, false, 0, {true, true}},
        {"create, write-only", openWrite | openCreate, false, 0, {false, true}},
        {"create without access bits", openCreate, false, 0, {true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the file, so `exists` alone decides what the open finds,
        // whatever the case before created.
        fs::remove(pathOf("f"));
        if (c.exists) {
            directory_.writeFile("f", "abc");
        }
        BinaryFile file;
        // Cleared so that an error code left by an earlier call cannot pass for the one expected.
        errno = 0;
        const int result = file.open(wideOf("f"), c.mode);
        if (c.errorNumber != 0) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(errno, c.errorNumber);
            EXPECT_FALSE(file.isOpen());
            // A refused open must not create the file either, which matters for the invalid mode
            // that includes openCreate.
            EXPECT_EQ(fs::exists(pathOf("f")), c.exists);
            continue;
        }
        ASSERT_EQ(result, 0);
        const Access access = accessOf(file);
        EXPECT_EQ(access.readable, c.access.readable);
        EXPECT_EQ(access.writable, c.access.writable);
    }
}

TEST_F(BinaryFileTest, CreatedFilesAreOwnerOnly) {
    // The mask 0 is the telling case: nothing is removed from the requested permissions, so 0600
    // has to come from the open itself. Under 077 even a request for 0666 would end as 0600.
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        const Umask umask(mask);
        fs::remove(pathOf("new"));
        BinaryFile file;
        ASSERT_EQ(file.open(wideOf("new"), openReadWrite | openCreate), 0);
        struct stat status {};
        ASSERT_EQ(::stat(pathOf("new").c_str(), &status), 0);
        // The mask keeps the permission, set-id and sticky bits and drops the file type, which
        // st_mode also holds.
        EXPECT_EQ(status.st_mode & 07777, 0600u);
    }
    // An existing file keeps its content and its permissions.
    directory_.writeFile("old", "content");
    BinaryFile file;
    ASSERT_EQ(file.open(wideOf("old"), openReadWrite | openCreate), 0);
    struct stat status {};
    ASSERT_EQ(::stat(pathOf("old").c_str(), &status), 0);
    // The old file's 0644 differs from the 0600 a new file gets, so replacing the file or changing
    // its mode would show here.
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(status.st_size, 7);
}

TEST_F(BinaryFileTest, TruncatingOpenEmptiesTheFile) {
    directory_.writeFile("f", "content");
    BinaryFile file;
    ASSERT_EQ(file.open(wideOf("f"), openWrite | openTruncate), 0);
    EXPECT_TRUE(contentOf("f").empty());
}

TEST_F(BinaryFileTest, OpeningAnOpenFileFailsAndKeepsTheFirst) {
    BinaryFile file = openWith("first");
    directory_.writeFile("second", "second");
    // The object already holds a file, so the second open must fail before it replaces the
    // descriptor; the read below still has to deliver the first file's text.
    errno = 0;
    EXPECT_EQ(file.open(wideOf("second"), openRead), -1);
    EXPECT_EQ(errno, EINVAL);
    char text[5] = {};
    EXPECT_EQ(file.read(text, 5), 5);
    EXPECT_EQ(std::string(text, 5), "first");
    // The throwing form reports the same refusal as an exception and also leaves the first file
    // open.
    expectPosixError([&] { file.openOrThrow(wideOf("second"), openRead); }, 250, EINVAL);
    EXPECT_TRUE(file.isOpen());
}

// A path that would reach open altered is refused before anything is touched.
TEST_F(BinaryFileTest, RefusesPathsTheSystemWouldSeeAltered) {
    // A system path ends at its first NUL, so `a\0b` would open a file named `a`. The explicit
    // length 3 keeps the NUL in the string. The second name fails to convert because a program
    // starts in the "C" locale, which has no e acute; a test run that set a UTF-8 locale would
    // change this result.
    const struct {
        const char* name;
        std::wstring file;
        int errorNumber;
    } cases[] = {
        {"embedded NUL", std::wstring(L"a\0b", 3), EINVAL},
        {"not in the locale's character set", L"caf\u00e9", EILSEQ},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring full = std::wstring(widePath(root_).data()) + L"/" + c.file;
        // The size is passed along because a length found by searching for the terminator would
        // lose everything after the embedded NUL.
        const WString path(full.data(), static_cast<std::uint32_t>(full.size()));
        BinaryFile file;
        errno = 0;
        EXPECT_EQ(file.open(path, openReadWrite | openCreate), -1);
        EXPECT_EQ(errno, c.errorNumber);
        EXPECT_FALSE(file.isOpen());
        EXPECT_TRUE(fs::is_empty(root_)) << "a file was created";
    }
}

TEST_F(BinaryFileTest, ThrowingOpenRecordsItsLine) {
    // The last constructor argument chooses how a failure is reported: false throws like
    // openOrThrow, true leaves a closed object behind for the caller to test with isOpen.
    expectPosixError([&] { BinaryFile(wideOf("missing"), openRead, false); }, 250, ENOENT);
    expectPosixError(
        [&] {
            BinaryFile file;
            file.openOrThrow(wideOf("missing"), openRead);
        },
        250, ENOENT);
    const BinaryFile quiet(wideOf("missing"), openRead, true);
    EXPECT_FALSE(quiet.isOpen());
    directory_.writeFile("there", "x");
    const BinaryFile opened(wideOf("there"), openRead, false);
    EXPECT_TRUE(opened.isOpen());
}

TEST_F(BinaryFileTest, AClosedFileAnswersWithoutASystemCall) {
    BinaryFile file;
    unsigned char byte = 0;
    AutoBuffer buffer;
    // The common signature lets operations with different arguments share one loop. The truncate
    // and sync calls belong here too: on a closed file they return -1 like the rest, although they
    // throw for other failures.
    const std::function<std::int32_t()> calls[] = {
        [&] { return file.seek(0, SEEK_SET); },
        [&] { return file.readSome(&byte, 1); },
        [&] { return file.writeSome(&byte, 1); },
        [&] { return file.read(&byte, 1); },
        [&] { return file.write(&byte, 1); },
        [&] { return file.readSomeInto(buffer, 1); },
        [&] { return file.readInto(buffer, 1); },
        [&] { return file.readRecord(buffer, false); },
        [&] {
            return file.writeRecord(ByteView{&byte, 1}, false);
        },
        [&] { return file.truncate(0); },
        [&] { return file.sync(); },
    };
    for (const auto& call : calls) {
        errno = 0;
        EXPECT_EQ(call(), -1);
        EXPECT_EQ(errno, EBADF);
    }
    EXPECT_EQ(buffer.size(), 0u);
}

TEST_F(BinaryFileTest, ExactReadsFailAtTheEndWithThePositionUnchanged) {
    BinaryFile file = openWith("abcdefghij", openRead);
    char text[10] = {};
    EXPECT_EQ(file.read(text, 0), 0);
    EXPECT_EQ(file.read(text, 3), 3);
    EXPECT_EQ(std::string(text, 3), "abc");
    // Preset to a nonzero value, so the 0 expected below proves that the read cleared errno. That
    // is how a caller tells the end of the file from an error.
    errno = EINVAL;
    // Seven bytes are left after position 3, so a request for ten fails as a whole and the
    // position goes back to 3.
    EXPECT_EQ(file.read(text, 10), -1);
    EXPECT_EQ(errno, 0) << "the end of the file is no error";
    EXPECT_EQ(positionOf(file), 3);
    EXPECT_EQ(file.readSome(text, 10), 7) << "a single read gives what there is";
    EXPECT_EQ(std::string(text, 7), "defghij");
    EXPECT_EQ(file.readSome(text, 10), 0);
}

TEST_F(BinaryFileTest, AFileShrunkUnderItIsReadToItsNewEnd) {
    BinaryFile file = openWith("abcdefghij", openRead);
    char text[8] = {};
    ASSERT_EQ(file.read(text, 2), 2);
    // The position is 2 and the new end is 5, so three bytes remain. The exact reads of 6 and 4
    // both fail, while readSomeInto, asked for 6, delivers the three bytes `cde`.
    ASSERT_EQ(::truncate(pathOf("data").c_str(), 5), 0); // through another descriptor
    AutoBuffer buffer(Bytes{'k'}.data(), 1);
    errno = EINVAL;
    EXPECT_EQ(file.readInto(buffer, 6), -1);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(bytesOf(buffer), bytesOf("k"));
    EXPECT_EQ(file.read(text, 4), -1);
    EXPECT_EQ(positionOf(file), 2);
    EXPECT_EQ(file.readSomeInto(buffer, 6), 3);
    EXPECT_EQ(bytesOf(buffer), bytesOf("kcde"));
}

TEST_F(BinaryFileTest, ReadsIntoBuffersGrowThemByWhatWasRead) {
    BinaryFile file = openWith("abcdefghij", openRead);
    AutoBuffer buffer(Bytes{'>'}.data(), 1);
    // The copy is taken before the buffer grows, so a read that wrote into shared storage would
    // change the copy as well.
    const AutoBuffer copy = buffer;
    EXPECT_EQ(file.readInto(buffer, 4), 4);
    EXPECT_EQ(bytesOf(buffer), bytesOf(">abcd"));
    // The request is for 100 bytes but only six are left: the size must grow by the six read, not
    // by the room set aside for the request.
    EXPECT_EQ(file.readSomeInto(buffer, 100), 6);
    EXPECT_EQ(bytesOf(buffer), bytesOf(">abcdefghij"));
    EXPECT_EQ(file.readSomeInto(buffer, 100), 0);
    EXPECT_EQ(bytesOf(buffer), bytesOf(">abcdefghij"));
    EXPECT_EQ(bytesOf(copy), bytesOf(">")) << "the copy shared the buffer before the read";
}

bool failEveryAllocation(std::uint32_t) noexcept {
    return true;
}

TEST_F(BinaryFileTest, ABufferThatCannotGrowReadsNothing) {
    BinaryFile file = openWith("abcdefghij", openRead);
    AutoBuffer buffer(Bytes{'>'}.data(), 1);
    // No check stands between installing the hook and restoring it, so the hook is gone before any
    // result is judged. errno is saved at once, because the next read may set it again.
    const AllocationFaultHook previous = setAllocationFaultHook(&failEveryAllocation);
    errno = 0;
    const std::int32_t some = file.readSomeInto(buffer, 1000);
    const int someError = errno;
    const std::int32_t exact = file.readInto(buffer, 1000);
    setAllocationFaultHook(previous);
    EXPECT_EQ(some, -1);
    EXPECT_EQ(someError, ENOMEM);
    EXPECT_EQ(exact, -1);
    EXPECT_EQ(bytesOf(buffer), bytesOf(">"));
    EXPECT_EQ(positionOf(file), 0);
    errno = 0;
    // The buffer already holds one byte, and 1 + 0xFFFFFFFF does not fit in a 32-bit size. The
    // request must fail with the normal allocator back in place and without moving the position.
    EXPECT_EQ(file.readSomeInto(buffer, 0xFFFFFFFFu), -1) << "size overflow";
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(positionOf(file), 0);
}

TEST_F(BinaryFileTest, WritesTransferExactly) {
    BinaryFile file;
    ASSERT_EQ(file.open(wideOf("out"), openWrite | openCreate), 0);
    const Bytes bytes = patternBytes(100000);
    // A write of zero bytes succeeds with 0 and adds nothing, as the content comparison below
    // confirms.
    EXPECT_EQ(file.write(bytes.data(), 0), 0);
    EXPECT_EQ(file.write(bytes.data(), static_cast<std::uint32_t>(bytes.size())), 100000);
    EXPECT_EQ(file.writeSome("xy", 2), 2);
    file.close();
    EXPECT_FALSE(file.isOpen());
    Bytes expected = bytes;
    expected.push_back('x');
    expected.push_back('y');
    EXPECT_EQ(contentOf("out"), expected);
    ASSERT_EQ(file.open(wideOf("out"), openRead), 0) << "a closed object opens again";
}

TEST_F(BinaryFileTest, RecordsInBothByteOrders) {
    // A record is a four-byte length followed by the content. The last two cases use 0x010203 =
    // 66051 bytes, whose length field has four different bytes, so any wrong byte order shows.
    // Their empty `record` marks that the loop has to build it.
    const struct {
        Bytes content;
        bool swap;
        Bytes record;
    } cases[] = {
        {{}, false, {0, 0, 0, 0}},
        {{}, true, {0, 0, 0, 0}},
        {{0x61, 0x62, 0x63}, false, {3, 0, 0, 0, 0x61, 0x62, 0x63}},
        {{0x61, 0x62, 0x63}, true, {0, 0, 0, 3, 0x61, 0x62, 0x63}},
        {Bytes(0x010203, 0x5A), false, {}},
        {Bytes(0x010203, 0x5A), true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.content.size() << (c.swap ? " swapped" : ""));
        Bytes record = c.record;
        if (record.empty()) {
            record = c.swap ? Bytes{0, 1, 2, 3} : Bytes{3, 2, 1, 0};
            record.insert(record.end(), c.content.begin(), c.content.end());
        }
        // The result counts the length field too: three content bytes give 7. It must also equal
        // the position after the record is read back.
        const auto recordSize = static_cast<std::int32_t>(record.size());
        BinaryFile file;
        ASSERT_EQ(file.open(wideOf("r"), openReadWrite | openCreate | openTruncate), 0);
        EXPECT_EQ(file.writeRecord(viewOf(c.content), c.swap), recordSize);
        EXPECT_EQ(contentOf("r"), record);

        ASSERT_EQ(file.seek(0, SEEK_SET), 0);
        // The marker shows that readRecord appends to what the buffer holds and does not replace
        // it.
        AutoBuffer buffer(Bytes{'>'}.data(), 1);
        EXPECT_EQ(file.readRecord(buffer, c.swap), recordSize);
        Bytes expected{'>'};
        expected.insert(expected.end(), c.content.begin(), c.content.end());
        EXPECT_EQ(bytesOf(buffer), expected);
        EXPECT_EQ(positionOf(file), recordSize);
    }
}

TEST_F(BinaryFileTest, ARecordLongerThanTheFileIsNotRead) {
    // The cases differ in errno. A length that simply exceeds what the file holds is reported like
    // the end of the file, with 0; one whose total cannot be returned gives EOVERFLOW. The last
    // case is the largest that is not an overflow: 0x7FFFFFFB + 4 = 0x7FFFFFFF.
    const struct {
        const char* name;
        Bytes file;
        int errorNumber;
        bool swap;
    } cases[] = {
        {"five announced, two there", {5, 0, 0, 0, 1, 2}, 0, false},
        {"half a length field", {5, 0}, 0, false},
        {"empty file", {}, 0, false},
        {"read in the other byte order", recordOf256(), 0, true},
        {"length above 2147483647", {0, 0, 0, 0x80, 1, 2}, EOVERFLOW, false},
        {"largest length, swapped", {0xFF, 0xFF, 0xFF, 0xFF}, EOVERFLOW, true},
        {"longest length that fits, two bytes there", {0xFB, 0xFF, 0xFF, 0x7F, 1, 2}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes contents = {9, 9}; // the record starts after these
        contents.insert(contents.end(), c.file.begin(), c.file.end());
        write("records", contents);
        BinaryFile file;
        ASSERT_EQ(file.open(wideOf("records"), openRead), 0);
        // Starting at 2 instead of 0 tells a return to the record's start from a return to the
        // file's start.
        ASSERT_EQ(file.seek(2, SEEK_SET), 2);
        AutoBuffer buffer(Bytes{'>'}.data(), 1);
        errno = EINVAL;
        EXPECT_EQ(file.readRecord(buffer, c.swap), -1);
        EXPECT_EQ(errno, c.errorNumber);
        EXPECT_EQ(positionOf(file), 2);
        EXPECT_EQ(bytesOf(buffer), bytesOf(">"));
        // An unchanged capacity shows that the announced length was measured against the file
        // before room was made for it. Otherwise a damaged length field could ask for gigabytes.
        EXPECT_EQ(buffer.capacity(), AutoBuffer::growthCapacity(1)) << "storage was allocated";
    }
}

// The file's status is what tells a lying length field from a record: on a file system with
// 64-bit inode numbers (an overlay here) it must still be known, also on the 32-bit target.
TEST_F(BinaryFileTest, AFileWithALargeInodeNumberIsMeasuredLikeAnyOther) {
    fs::create_directories(pathOf("lower"));
    fs::create_directories(pathOf("m"));
    fs::create_directories(pathOf("scratch"));
    // The length field reads 0x10000000, 256 MiB, but only two bytes follow it.
    write("lower/records", {0, 0, 0, 0x10, 1, 2});
    const WString path = wideOf("m/records");
    // The conditions are evaluated from left to right, so errno is looked at directly after the
    // failed readRecord. The unchanged capacity then shows that the length was rejected before any
    // allocation.
    const testing::LargeInodeRun run = testing::runOnLargeInodes(
        pathOf("lower"), pathOf("m"), pathOf("scratch"), pathOf("m/records"), [&] {
            BinaryFile file;
            AutoBuffer buffer(Bytes{'>'}.data(), 1);
            return file.open(path, openRead) == 0 && file.readRecord(buffer, false) == -1 &&
                   errno == 0 && buffer.capacity() == AutoBuffer::growthCapacity(1);
        });
    // Where the large inode numbers could not be set up nothing was tested, which is reported as
    // skipped and not as passed or failed.
    if (!run.ran) {
        GTEST_SKIP() << run.skipped;
    }
    EXPECT_TRUE(run.passed) << "the 256 MiB the length field announces were allocated";
}

// The result N + 4 is signed 32-bit, so the four longest contents below 2 GiB are refused as
// well as everything longer: before anything is written (the view's bytes are never read, so it
// need not be real), in both byte orders.
TEST_F(BinaryFileTest, ARecordTooLongForItsResultIsNotWritten) {
    BinaryFile file = openWith("abc", openReadWrite);
    ASSERT_EQ(file.seek(0, SEEK_END), 3);
    const unsigned char byte = 0;
    // The first size is the smallest refused: 0x7FFFFFFC + 4 is 0x80000000, one more than the
    // result can hold. The last one guards against adding in 32 bits, where 0xFFFFFFFF + 4 wraps
    // to 3 and would look harmless.
    for (const std::uint32_t size : {0x7FFFFFFCu, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        for (const bool swap : {false, true}) {
            SCOPED_TRACE(::testing::Message() << size << (swap ? " swapped" : ""));
            errno = 0;
            EXPECT_EQ(file.writeRecord(ByteView{&byte, size}, swap), -1);
            EXPECT_EQ(errno, EOVERFLOW);
            EXPECT_EQ(positionOf(file), 3);
            EXPECT_EQ(contentOf("data"), bytesOf("abc"));
        }
    }
    const Bytes content = {0x61};
    EXPECT_EQ(file.writeRecord(viewOf(content), false), 5) << "the file is usable afterwards";
}

// The same lengths met in a file are refused on the length field alone: also where the file
// really holds that much (a sparse file), nothing is allocated or read.
TEST_F(BinaryFileTest, ARecordTooLongForItsResultIsNotRead) {
    for (const std::uint32_t n : {0x7FFFFFFCu, 0x7FFFFFFDu, 0x7FFFFFFEu, 0x7FFFFFFFu}) {
        for (const bool swap : {false, true}) {
            for (const bool contentThere : {false, true}) {
                SCOPED_TRACE(::testing::Message() << n << (swap ? " swapped" : "")
                                                  << (contentThere ? ", content there" : ""));
                Bytes contents = {9, 9}; // the record starts after these
                for (std::uint32_t i = 0; i < 4; ++i) {
                    // Unswapped, the lowest byte goes first: 0x7FFFFFFC becomes FC FF FF 7F, and
                    // swapped it becomes 7F FF FF FC.
                    const std::uint32_t shift = swap ? 8 * (3 - i) : 8 * i;
                    contents.push_back(static_cast<unsigned char>(n >> shift));
                }
                write("records", contents);
                if (contentThere) {
                    // The two leading bytes and the length field make 6, so the file ends exactly
                    // where the content would. Extending it by truncate leaves a hole that takes
                    // up next to no disk space.
                    ASSERT_EQ(::truncate(pathOf("records").c_str(), off_t{6} + n), 0);
                }
                BinaryFile file;
                ASSERT_EQ(file.open(wideOf("records"), openRead), 0);
                ASSERT_EQ(file.seek(2, SEEK_SET), 2);
                AutoBuffer buffer(Bytes{'>'}.data(), 1);
                errno = 0;
                EXPECT_EQ(file.readRecord(buffer, swap), -1);
                // EOVERFLOW is expected with and without the content, so the check of the length
                // has to come before the comparison with the file's size; otherwise the short file
                // would give 0.
                EXPECT_EQ(errno, EOVERFLOW);
                EXPECT_EQ(positionOf(file), 2);
                EXPECT_EQ(bytesOf(buffer), bytesOf(">"));
                EXPECT_EQ(buffer.capacity(), AutoBuffer::growthCapacity(1));
            }
        }
    }
}

// A child process sees none of the files the process has open: whether it is started with
// exec directly or by a program such as the shell.
TEST_F(BinaryFileTest, ProgramsStartedByTheProcessDoNotInheritTheFile) {
    BinaryFile file = openWith("abc", openRead);
    // The flag covers every way of starting a program; the child below then shows its effect.
    EXPECT_EQ(::fcntl(file.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // The number is passed to the shell as an argument after the command string, where the script
    // sees it as `$0`.
    const std::string descriptor = std::to_string(file.fd());
    const pid_t child = ::fork();
    if (child == 0) {
        // The shell's own test: exit status 0 when the descriptor is open in the new program.
        ::execl("/bin/sh", "sh", "-c", "[ -e /proc/self/fd/$0 ]", descriptor.c_str(), nullptr);
        ::_exit(127);
    }
    ASSERT_NE(child, -1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Exactly 1 is required, the test command's answer for a missing path. A shell that could not
    // be started gives 127 and must not count as success.
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the started program holds the descriptor";
}

// Runs `check` in a child whose file size limit is `limit` bytes (SIGXFSZ ignored, so a write
// beyond it fails with EFBIG) and returns the child's exit status, 0 when every check held.
int inChildWithFileSizeLimit(rlim_t limit, const std::function<int()>& check) {
    // The limit is lowered in a child because an unprivileged process cannot raise its hard limit
    // again. The child leaves through _exit, so it does not run the test program's own exit
    // handlers. Checks made there must report through the returned number, since the parent does
    // not see failures recorded in the child.
    const pid_t child = ::fork();
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit bound = {limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &bound) != 0) {
            ::_exit(100);
        }
        ::_exit(check());
    }
    int status = 0;
    if (child == -1 || ::waitpid(child, &status, 0) != child) {
        return -1;
    }
    // A child ended by a signal gives 200 plus the signal number, for example 211 for signal 11,
    // which keeps crashes apart from the small codes returned by `check`.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

// A record cut short leaves neither its length field nor part of its content behind: the
// records before it still read, and the next write starts where this one did.
TEST_F(BinaryFileTest, AFailedRecordWriteLeavesTheFileAsItWas) {
    // The existing records take 10 bytes. A limit of 12 therefore admits two bytes of the length
    // field, 14 admits all four but no content, and 60 admits 46 of the 100 content bytes.
    const struct {
        const char* name;
        rlim_t limit;
    } cases[] = {
        {"inside the length field", 12},
        {"right after the length field", 14},
        {"inside the content", 60},
    };
    const Bytes before = {1, 0, 0, 0, 'a', 2, 0, 0, 0, 'b'};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write("records", before);
        const WString path = wideOf("records");
        // Each step returns its own number, so the status tells which one failed. The path is
        // converted before the fork, and the file is compared in the parent once the child has
        // ended.
        const int status = inChildWithFileSizeLimit(c.limit, [&] {
            BinaryFile file;
            if (file.open(path, openReadWrite) != 0 || file.seek(0, SEEK_END) != 10) {
                return 1;
            }
            const Bytes content = patternBytes(100);
            errno = 0;
            if (file.writeRecord(viewOf(content), false) != -1) {
                return 2;
            }
            // The code must still be that of the failed write, so whatever restores the file
            // afterwards may not overwrite errno.
            if (errno != EFBIG) {
                return 3;
            }
            return positionOf(file) == 10 ? 0 : 4;
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(contentOf("records"), before);
    }
}

TEST_F(BinaryFileTest, SeekReportsTheCLibraryWay) {
    BinaryFile file = openWith("abcdefghij", openRead);
    EXPECT_EQ(file.seek(4, SEEK_SET), 4);
    EXPECT_EQ(file.seek(2, SEEK_CUR), 6);
    EXPECT_EQ(file.seek(-1, SEEK_END), 9);
    errno = 0;
    // From position 9 this would lead to -11, which the system refuses.
    EXPECT_EQ(file.seek(-20, SEEK_CUR), -1);
    EXPECT_EQ(errno, EINVAL);
    // Seeking past the end of a ten-byte file is allowed; the limit is the largest signed 32-bit
    // result. One step further gives -1 with EOVERFLOW.
    EXPECT_EQ(file.seek(0x7FFFFFFF, SEEK_SET), 0x7FFFFFFF);
    errno = 0;
    EXPECT_EQ(file.seek(1, SEEK_CUR), -1) << "beyond a signed 32-bit position";
    EXPECT_EQ(errno, EOVERFLOW);
}

// A sparse file of 3 GiB opens and transfers like any other, also on the 32-bit target; only a
// position beyond 2147483647 cannot be reported, and asking for one leaves the position alone.
TEST_F(BinaryFileTest, PositionsBeyondTheResultAreRefusedAndChangeNothing) {
    // The shift is done in off_t because 3 << 30 does not fit in an int.
    constexpr off_t kSize = off_t{3} << 30;
    write("large", bytesOf("head"));
    ASSERT_EQ(::truncate(pathOf("large").c_str(), kSize), 0);
    BinaryFile file;
    ASSERT_EQ(file.open(wideOf("large"), openReadWrite), 0);
    // The second case lands on 3 GiB - 1 GiB = 2147483648, the first position that cannot be
    // returned. In the last one the sum is 4294967294, which cut to 32 bits would be -2, so it has
    // to be formed in a wider type.
    const struct {
        const char* name;
        std::int32_t from;
        std::int32_t offset;
        int whence;
    } cases[] = {
        {"the end", 5, 0, SEEK_END},
        {"2 GiB counted from the end", 5, -0x40000000, SEEK_END},
        {"one past the largest", 0x7FFFFFFF, 1, SEEK_CUR},
        {"far past the largest", 0x7FFFFFFF, 0x7FFFFFFF, SEEK_CUR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(file.seek(c.from, SEEK_SET), c.from);
        errno = 0;
        EXPECT_EQ(file.seek(c.offset, c.whence), -1);
        EXPECT_EQ(errno, EOVERFLOW);
        // The refused seek must have been undone or never made: the position is again the one set
        // before the call.
        EXPECT_EQ(positionOf(file), c.from);
    }
    // One byte less than in the refused case gives 2147483647, the last position that can be
    // reported.
    EXPECT_EQ(file.seek(-0x40000001, SEEK_END), 0x7FFFFFFF);
    // Filled with ones so that the zeros expected below must have come from the hole in the file.
    unsigned char bytes[4] = {1, 1, 1, 1};
    EXPECT_EQ(file.read(bytes, 4), 4) << "across the 2 GiB mark";
    EXPECT_EQ(Bytes(bytes, bytes + 4), Bytes(4, 0));
    errno = 0;
    EXPECT_EQ(positionOf(file), -1) << "the position itself is beyond reach now";
    EXPECT_EQ(errno, EOVERFLOW);
    // The read ended at 2147483651, so going back by 4 is reportable again. The result also proves
    // that the failed query did not move the position.
    EXPECT_EQ(file.seek(-4, SEEK_CUR), 0x7FFFFFFF) << "and was kept";
    ASSERT_EQ(file.seek(0, SEEK_SET), 0);
    EXPECT_EQ(file.read(bytes, 4), 4);
    EXPECT_EQ(Bytes(bytes, bytes + 4), bytesOf("head"));
}

TEST_F(BinaryFileTest, TruncateAndSyncThrowWithTheirLines) {
    BinaryFile file = openWith("abcdefghij");
    EXPECT_EQ(file.truncate(3), 0);
    EXPECT_EQ(contentOf("data"), bytesOf("abc"));
    EXPECT_EQ(file.sync(), 0);
    // Unlike the reads and writes, truncate and sync throw when the system refuses the operation
    // on an open file.
    expectPosixError([&] { file.truncate(-1); }, 501, EINVAL);

    BinaryFile readOnly = openWith("abc", openRead);
    // The file exists and the length is valid; the system refuses because the descriptor was not
    // opened for writing.
    expectPosixError([&] { readOnly.truncate(1); }, 501, EINVAL);

    ASSERT_EQ(::mkfifo(pathOf("fifo").c_str(), 0600), 0);
    // Opening a FIFO for writing waits until someone has it open for reading. This read-write
    // descriptor counts as that reader, so the open below returns at once.
    const int keepOpen = ::open(pathOf("fifo").c_str(), O_RDWR);
    ASSERT_NE(keepOpen, -1);
    BinaryFile fifo;
    ASSERT_EQ(fifo.open(wideOf("fifo"), openWrite), 0);
    // A FIFO has no storage to flush, so fsync fails on it with EINVAL, which gives a failing sync
    // without a faulty disk.
    expectPosixError([&] { fifo.sync(); }, 457, EINVAL);
    ::close(keepOpen);
}

TEST_F(BinaryFileTest, MovingHandsTheDescriptorOver) {
    BinaryFile first = openWith("abc", openRead);
    // The bare number is kept so that the descriptor can still be examined after the last owner
    // has closed it.
    const int fd = first.fd();
    BinaryFile second(std::move(first));
    EXPECT_FALSE(first.isOpen()); // NOLINT(bugprone-use-after-move): the moved-from state
    EXPECT_EQ(second.fd(), fd);
    BinaryFile third;
    // Assigning into an object that was never opened covers the other way of moving; the read
    // shows that the descriptor still works after both moves.
    third = std::move(second);
    char text[3] = {};
    EXPECT_EQ(third.read(text, 3), 3);
    third.close();
    // Asking the system shows that the descriptor was really closed and not merely forgotten by
    // the object.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closed";
}

// A FIFO in the test directory with a descriptor holding its other end.
class InterruptedFileTest : public BinaryFileTest {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkfifo(pathOf("fifo").c_str(), 0600), 0);
        // Opened read-write, so that neither end's open waits for the other.
        otherEnd_ = ::open(pathOf("fifo").c_str(), O_RDWR);
        ASSERT_NE(otherEnd_, -1);
        ASSERT_EQ(reader_.open(wideOf("fifo"), openRead), 0);
    }
    void TearDown() override { ::close(otherEnd_); }

    // It stays open for writing during the whole test, so a read on the empty FIFO blocks instead
    // of reporting the end of the file.
    int otherEnd_ = -1;
    BinaryFile reader_;
};

TEST_F(InterruptedFileTest, ASingleReadReportsTheInterruption) {
    unsigned char byte = 0;
    std::int32_t result = 0;
    int error = 0;
    {
        // Nothing is ever written to the FIFO here, so only a signal can end the read. errno is
        // saved inside the block, before the interrupter's destructor runs and could change it.
        const testing::Interrupter interrupter;
        result = reader_.readSome(&byte, 1);
        error = errno;
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EINTR);
}

// The bytes arrive in pieces while signals keep interrupting the read.
TEST_F(InterruptedFileTest, ExactReadsRetryUntilEverythingArrived) {
    const Bytes bytes = patternBytes(64);
    for (const bool intoBuffer : {false, true}) {
        SCOPED_TRACE(intoBuffer ? "readInto" : "read");
        // Both destinations exist in each round, but only the one chosen by `intoBuffer` is filled
        // and compared.
        Bytes received(bytes.size());
        AutoBuffer buffer;
        std::int32_t result = 0;
        std::uint32_t handledBefore = 0;
        std::uint32_t handledAfter = 0;
        // Four pieces of 16 bytes arrive 20 ms apart, so the read has to survive both partial
        // transfers and signals before it has all 64.
        std::thread writer([&] {
            for (std::size_t at = 0; at < bytes.size(); at += 16) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ASSERT_EQ(::write(otherEnd_, bytes.data() + at, 16), 16);
            }
        });
        {
            const testing::Interrupter interrupter;
            // The counts are taken right before and after the read. Without a rise between them
            // the test would pass without having interrupted anything.
            handledBefore = testing::Interrupter::handled();
            result = intoBuffer ? reader_.readInto(buffer, 64) : reader_.read(received.data(), 64);
            handledAfter = testing::Interrupter::handled();
        }
        writer.join();
        EXPECT_EQ(result, 64);
        EXPECT_GT(handledAfter, handledBefore) << "no signal arrived during the read";
        EXPECT_EQ(intoBuffer ? bytesOf(buffer) : received, bytes);
    }
}

// Opening a FIFO for reading waits for a writer; the interrupted open is repeated.
TEST_F(BinaryFileTest, AnInterruptedOpenIsRepeated) {
    ASSERT_EQ(::mkfifo(pathOf("fifo").c_str(), 0600), 0);
    int writerEnd = -1;
    // The delay keeps the reader's open blocked for about 50 ms, long enough for signals to hit
    // it. The writer's own open waits for a reader in turn, so the two opens complete together.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        writerEnd = ::open(pathOf("fifo").c_str(), O_WRONLY);
    });
    BinaryFile reader;
    int result = -1;
    std::uint32_t handledBefore = 0;
    std::uint32_t handledAfter = 0;
    {
        const testing::Interrupter interrupter;
        handledBefore = testing::Interrupter::handled();
        result = reader.open(wideOf("fifo"), openRead);
        handledAfter = testing::Interrupter::handled();
    }
    // `writerEnd` is a plain variable set by the other thread, so it may be read only after the
    // join.
    writer.join();
    EXPECT_EQ(result, 0);
    EXPECT_GT(handledAfter, handledBefore);
    EXPECT_NE(writerEnd, -1);
    ::close(writerEnd);
}

} // namespace
} // namespace vyn::qor::osdep
