/*
 * Tests for reading a one-byte flag file, computing a value once under a spin lock, the lock
 * itself, and closing descriptors and streams with a sync first when a realtime flag is set.
 * Table-driven cases pass that flag straight to the detail functions, so both branches run
 * whatever kernel hosts the tests, while a few tests compare the public functions with the answer
 * for this process. Pipes and FIFOs make a sync visible, because it fails on them. The helpers
 * called through function pointers share globals with the tests, which must be set or reset before
 * each use.
 */
#include "qor/osdep/DurableClose.h"

#include "qor/osdep/Sleep.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vyn::qor::osdep {
namespace {

using testing::TemporaryDirectoryTest;

// F_GETFD only reads the descriptor's flags, so probing changes nothing. On a closed number it
// fails and overwrites errno, so a test that checks errno must do so before calling this.
bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// Owns a descriptor the code under test may or may not have closed.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    // A copy would close the same number twice, and the second close could hit a descriptor opened
    // in between. Deleting the copy also leaves the class without a move.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        // The code under test may have closed the number already, and -1 stands for a failed open;
        // both are skipped. This relies on the number not having been reused for another file by
        // then.
        if (fd_ != -1 && isOpen(fd_)) {
            ::close(fd_);
        }
    }
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

struct Pipe {
    Pipe() {
        int ends[2];
        if (::pipe(ends) != 0) {
            // A fatal gtest assertion returns from the function and cannot be used in a
            // constructor, so the failure is recorded and construction goes on.
            ADD_FAILURE() << "pipe: " << errno;
            // With -1 in both ends the optionals below are still filled, so get() stays valid and
            // the destructors close nothing.
            ends[0] = ends[1] = -1;
        }
        // Descriptor can be neither copied nor moved, so each end is built in place.
        readEnd.emplace(ends[0]);
        writeEnd.emplace(ends[1]);
    }
    // Whatever has reached the pipe so far, without blocking.
    std::string drain() const {
        ::fcntl(readEnd->get(), F_SETFL, O_NONBLOCK);
        std::string text;
        char buffer[64];
        ssize_t count = 0;
        // An empty pipe gives -1 with EAGAIN while a write end is open, and 0 once every write end
        // is closed. Either one ends the loop.
        while ((count = ::read(readEnd->get(), buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(count));
        }
        return text;
    }
    std::optional<Descriptor> readEnd;
    std::optional<Descriptor> writeEnd;
};

// The flag file ----------------------------------------------------------------------------

class FlagFileTest : public TemporaryDirectoryTest {};

TEST_F(FlagFileTest, FirstByteOneMeansRealtime) {
    struct Case {
        const char* name;
        std::optional<std::string> contents; // none: no such file
        unsigned char flag;
        int result;
    };
    // Only the first byte counts: "10" gives 1, and " 1" gives 0 because the space is compared,
    // not skipped. An empty file is a successful read with flag 0, while a missing one also gives
    // 0 but returns -1.
    const Case cases[] = {
        {"one", "1", 1, 0},          {"one and newline", "1\n", 1, 0},
        {"ten", "10", 1, 0},         {"zero", "0", 0, 0},
        {"empty", "", 0, 0},         {"letter", "x", 0, 0},
        {"space first", " 1", 0, 0}, {"missing", std::nullopt, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.contents ? directory_.writeFile(c.name, *c.contents).string()
                                            : (root_ / c.name).string();
        // 0xAA is neither answer, so a call that leaves the flag unwritten fails the check below.
        unsigned char flag = 0xAA;
        EXPECT_EQ(detail::readFlagFile(path.c_str(), &flag), c.result);
        EXPECT_EQ(flag, c.flag);
    }
}

TEST_F(FlagFileTest, FileThatCannotBeReadIsNotRealtime) {
    // A directory opens but fails to read: the answer is 0 and the result is close's.
    unsigned char flag = 0xAA;
    EXPECT_EQ(detail::readFlagFile(root_.c_str(), &flag), 0);
    EXPECT_EQ(flag, 0);
}

TEST(RealtimeKernelTest, ProcessAnswerComesFromTheKernelFlagFile) {
    unsigned char flag = 0xAA;
    const int result = readRealtimeFlag(&flag);
    // The host decides the answer, so the result is compared with an independent probe of the same
    // path instead of a fixed value.
    EXPECT_EQ(result == -1, ::access("/sys/kernel/realtime", R_OK) != 0);
    EXPECT_EQ(isRealtimeKernel(), flag == 1);
    EXPECT_EQ(isRealtimeKernel(), flag == 1) << "a second call answers the same";
}

// The once-computed value ------------------------------------------------------------------

// Compute functions are plain function pointers, so what they read and count lives here.
std::string onceFlagPath;
// Atomic because a broken lock would let several threads compute at once, and a plain int could
// then lose counts and hide it.
std::atomic<int> computeCalls{0};

// Passes on the result of the read unchanged, including -1 for a missing file, so the tests can
// see how a failed computation is cached.
int readOnceFlagPath(unsigned char* value) {
    computeCalls.fetch_add(1);
    return detail::readFlagFile(onceFlagPath.c_str(), value);
}

// The answer is a template argument because a plain function pointer has no room for captured
// state; each answer gets its own function and address.
template <unsigned char answer>
int computeSlowly(unsigned char* value) {
    computeCalls.fetch_add(1);
    // Keeps the other threads waiting on the lock while the answer is being computed.
    sleepMilliseconds(20);
    *value = answer;
    // Fails on purpose although the value is set: computeSlowly<1> is still expected to yield
    // true, so the answer must come from the value and not from this result.
    return -1;
}

class OnceValueTest : public TemporaryDirectoryTest {
protected:
    // The counter is global and would otherwise carry over from the test that ran before.
    void SetUp() override { computeCalls = 0; }
    unsigned char answer_ = 0xAA;
};

TEST_F(OnceValueTest, FlagFileIsReadOnceAndRewritingItChangesNothing) {
    struct Case {
        const char* first;
        const char* rewritten;
        bool answer;
    };
    // Both directions are needed, since an answer that was constant or simply reread would pass at
    // most one of them. In the first case "1" gives true, the file becomes "0", and the second
    // get() must still give true with one computation counted.
    const Case cases[] = {{"1", "0", true}, {"0", "1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        computeCalls = 0;
        onceFlagPath = directory_.writeFile("realtime", c.first).string();
        // Each case gets a fresh OnceValue, so nothing is cached yet. answer_ is shared and still
        // holds the previous case's answer, which the first get() has to overwrite.
        OnceValue once{{0}, {0}, &answer_, &readOnceFlagPath};
        EXPECT_EQ(once.get(), c.answer);
        directory_.writeFile("realtime", c.rewritten);
        EXPECT_EQ(once.get(), c.answer);
        EXPECT_EQ(computeCalls.load(), 1);
        EXPECT_EQ(once.lock.load(), 0) << "the lock is released";
    }
}

TEST_F(OnceValueTest, MissingFlagFileIsCachedAsNotRealtime) {
    onceFlagPath = (root_ / "missing").string();
    OnceValue once{{0}, {0}, &answer_, &readOnceFlagPath};
    EXPECT_FALSE(once.get());
    // The file appears only after the first answer. If a failed read were retried, this "1" would
    // turn the answer to true and the count to 2.
    directory_.writeFile("missing", "1");
    EXPECT_FALSE(once.get());
    EXPECT_EQ(computeCalls.load(), 1);
}

TEST_F(OnceValueTest, ComputedExactlyOnceByThreadsRacingForIt) {
    constexpr int threadCount = 16;
    struct Case {
        OnceValue::Compute compute;
        bool answer;
    };
    const Case cases[] = {{&computeSlowly<1>, true}, {&computeSlowly<0>, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        computeCalls = 0;
        OnceValue once{{0}, {0}, &answer_, c.compute};
        std::atomic<bool> go{false};
        // 2 is neither expected answer, so a thread that stored nothing shows up. Elements of
        // vector<char> can be written by different threads without a race, which the packed bits
        // of vector<bool> would not allow.
        std::vector<char> answers(threadCount, 2);
        std::vector<std::thread> threads;
        for (int i = 0; i < threadCount; ++i) {
            // The index is captured by value because the loop variable changes while the threads
            // run.
            threads.emplace_back([&, i] {
                // Holding the threads here lets them reach get() close together; otherwise the
                // early ones could finish before the last is even created.
                while (!go.load()) {
                    std::this_thread::yield();
                }
                answers[static_cast<std::size_t>(i)] = once.get() ? 1 : 0;
            });
        }
        go = true;
        for (std::thread& thread : threads) {
            // Joining all threads first is what makes the plain answers vector safe to read below.
            thread.join();
        }
        EXPECT_EQ(computeCalls.load(), 1);
        for (const char answer : answers) {
            EXPECT_EQ(answer, c.answer ? 1 : 0);
        }
    }
}

// The spin lock ----------------------------------------------------------------------------

TEST(SpinLockTest, TryLockTakesOnlyAFreeWordAndUnlockReleasesOnlyAHeldOne) {
    struct Case {
        std::int32_t word;
        bool taken;
        std::int32_t afterTryLock;
        std::int32_t afterUnlock;
    };
    // The lock word is 0 when free and 1 when held, and both operations leave other values alone:
    // 2 stays 2 throughout. The second row shows that unlock does not check who holds the word, as
    // it frees one that this tryLock failed to take.
    const Case cases[] = {
        {0, true, 1, 0},
        {1, false, 1, 0},
        {2, false, 2, 2},
        {-1, false, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        SpinLockWord word{c.word};
        EXPECT_EQ(tryLock(&word), c.taken);
        EXPECT_EQ(word.load(), c.afterTryLock);
        unlock(&word);
        EXPECT_EQ(word.load(), c.afterUnlock);
    }
}

// A sleep that records its waits and releases the word after a given number of them.
SpinLockWord* heldWord = nullptr;
std::vector<std::uint32_t> waits;
// Zero never matches, because at least one wait has been recorded when the sizes are compared. A
// case using zero must therefore start with a free word, or the acquire would never end.
std::size_t releaseAfter = 0;

void recordWait(std::uint32_t milliseconds) {
    waits.push_back(milliseconds);
    // Releasing from inside the sleep, on the acquiring thread itself, makes the number of waits
    // exact without a second thread or real time passing.
    if (waits.size() == releaseAfter) {
        unlock(heldWord);
    }
}

TEST(SpinLockTest, WaitsGrowByOneUpToTheMaximumBackoff) {
    struct Case {
        std::int32_t word;
        std::uint32_t maxBackoff;
        std::size_t releaseAfter;
        std::vector<std::uint32_t> waits;
    };
    // The first wait is 0 and each later one is a millisecond longer until the maximum: with a
    // maximum of 3 and release after 7 waits the list is 0, 1, 2, 3, 3, 3, 3. A free word is taken
    // without waiting, and a maximum of 0 keeps every wait at 0.
    const Case cases[] = {
        {0, 100, 0, {}},
        {1, 0, 5, {0, 0, 0, 0, 0}},
        {1, 1, 4, {0, 1, 1, 1}},
        {1, 3, 7, {0, 1, 2, 3, 3, 3, 3}},
        {1, SpinLockGuard::defaultMaxBackoff, 3, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "maxBackoff " << c.maxBackoff << " released after " << c.releaseAfter);
        SpinLockWord word{c.word};
        // recordWait works on these globals, so they must be set before the acquire. The pointer
        // refers to this iteration's word and must be renewed for each case.
        heldWord = &word;
        waits.clear();
        releaseAfter = c.releaseAfter;
        detail::acquireSpinLock(&word, c.maxBackoff, &recordWait);
        EXPECT_EQ(waits, c.waits);
        EXPECT_EQ(word.load(), 1) << "held by the caller";
    }
}

TEST(SpinLockTest, GuardWaitsForTheHolderAndReleasesOnExit) {
    SpinLockWord word{0};
    // The word is taken before the waiter starts, so its guard cannot succeed at once.
    ASSERT_TRUE(tryLock(&word));
    std::atomic<bool> released{false};
    // This and heldInside are plain variables: the waiter writes them and they are read only after
    // the join.
    bool sawRelease = false;
    std::int32_t heldInside = 0;
    std::thread waiter([&] {
        const SpinLockGuard guard(&word, 0);
        sawRelease = released.load();
        heldInside = word.load();
    });
    // Gives a guard that does not wait the time to run ahead and see released still false.
    sleepMilliseconds(50);
    // Must come before the unlock. A waiter that gets the lock afterwards is then bound to see
    // true, while the reverse order could fail a correct guard.
    released = true;
    unlock(&word);
    waiter.join();
    EXPECT_TRUE(sawRelease) << "the guard returned while the word was held";
    EXPECT_EQ(heldInside, 1);
    EXPECT_EQ(word.load(), 0);
}

TEST(SpinLockTest, GuardsExcludeEachOther) {
    constexpr int threadCount = 4;
    constexpr int rounds = 300;
    SpinLockWord word{0};
    int counter = 0; // deliberately not atomic: only the lock protects it
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < rounds; ++round) {
                // Declared inside the loop body, so the lock is released and fought over again in
                // every round.
                const SpinLockGuard guard(&word, 1);
                // fetch_add returns the previous value, so anything but 0 means another thread is
                // between its own add and subtract.
                if (inside.fetch_add(1) != 0) {
                    overlapped = true;
                }
                ++counter;
                inside.fetch_sub(1);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // 4 threads of 300 rounds make 1200; increments lost to an overlap would leave the counter
    // short.
    EXPECT_EQ(counter, threadCount * rounds);
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(word.load(), 0);
}

// Descriptors and streams ------------------------------------------------------------------

class DurableCloseTest : public TemporaryDirectoryTest {
protected:
    // The first call creates the file and later ones open the same file again through a separate
    // descriptor. Returns -1 on failure, which callers check.
    int openFile(int flags) const {
        const std::string path = (root_ / "file").string();
        return ::open(path.c_str(), flags | O_CREAT, 0600);
    }
    int openFifo() const {
        const std::string path = (root_ / "fifo").string();
        // mkfifo fails if the path exists, so this can succeed only once per test directory.
        if (::mkfifo(path.c_str(), 0600) != 0) {
            return -1;
        }
        return ::open(path.c_str(), O_RDWR); // never blocks, unlike either end alone
    }
};

TEST_F(DurableCloseTest, OpenForWritingUnlessReadOnly) {
    Pipe pipe;
    struct Case {
        const char* name;
        int fd;
        bool writing;
    };
    // These owners live until the end of the test, while the table below only borrows their
    // numbers.
    const Descriptor readOnly(openFile(O_RDONLY));
    const Descriptor writeOnly(openFile(O_WRONLY));
    const Descriptor readWrite(openFile(O_RDWR));
    const Descriptor appending(openFile(O_WRONLY | O_APPEND));
    const Descriptor fifo(openFifo());
    const Case cases[] = {
        {"O_RDONLY", readOnly.get(), false},
        {"O_WRONLY", writeOnly.get(), true},
        {"O_RDWR", readWrite.get(), true},
        {"O_WRONLY | O_APPEND", appending.get(), true},
        {"fifo O_RDWR", fifo.get(), true},
        {"pipe read end", pipe.readEnd->get(), false},
        {"pipe write end", pipe.writeEnd->get(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.fd, -1);
        EXPECT_EQ(isOpenForWriting(c.fd), c.writing);
    }
}

TEST_F(DurableCloseTest, DescriptorFcntlCannotInspectCountsAsWritable) {
    const int fd = openFile(O_RDONLY);
    ASSERT_NE(fd, -1);
    // The number is now one that fcntl rejects. When the mode is unknown the answer falls to
    // writable, the side that a realtime close syncs.
    ASSERT_EQ(::close(fd), 0);
    EXPECT_TRUE(isOpenForWriting(fd));
    EXPECT_TRUE(isOpenForWriting(-1));
}

TEST_F(DurableCloseTest, AccessModeThreeCountsAsWritable) {
    // Linux's mode 3 checks both permissions and allows neither transfer.
    const Descriptor fd(openFile(O_ACCMODE));
    ASSERT_NE(fd.get(), -1);
    // O_ACCMODE is normally the mask for the mode bits; here its value is itself the mode asked
    // for, so the test first checks that it was kept.
    if ((::fcntl(fd.get(), F_GETFL) & O_ACCMODE) != O_ACCMODE) {
        // qemu-arm translates only the three standard modes and drops this one.
        GTEST_SKIP() << "the kernel (or emulator) does not report access mode 3";
    }
    EXPECT_TRUE(isOpenForWriting(fd.get()));
}

// fsync fails with EINVAL on pipes and FIFOs, so they show whether it was called: closing is
// refused and the descriptor stays the caller's.
TEST_F(DurableCloseTest, RealtimeSyncsWritableDescriptorsBeforeClosing) {
    Pipe pipe;
    struct Case {
        const char* name;
        int fd;
        bool realtime;
        int result;
        int error;
    };
    const Descriptor fileReadOnly(openFile(O_RDONLY));
    const Descriptor fileWriteOnly(openFile(O_WRONLY));
    const Descriptor fileReadWrite(openFile(O_RDWR));
    const Descriptor fifo(openFifo());
    // The realtime cases use up the other pipe: its read end gets closed. The cases without
    // realtime need descriptors of their own.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const Descriptor plainReadEnd(pipeEnds[0]);
    const Descriptor plainWriteEnd(pipeEnds[1]);
    // The read end closes with 0 even under realtime, where a sync would have given EINVAL, so
    // read-only descriptors are not synced. The write end gives 0 or EINVAL depending on the flag
    // alone.
    const Case cases[] = {
        {"file O_RDONLY, realtime", fileReadOnly.get(), true, 0, 0},
        {"file O_WRONLY, realtime", fileWriteOnly.get(), true, 0, 0},
        {"file O_RDWR, realtime", fileReadWrite.get(), true, 0, 0},
        {"pipe read end, realtime", pipe.readEnd->get(), true, 0, 0},
        {"pipe write end, realtime", pipe.writeEnd->get(), true, -1, EINVAL},
        {"fifo O_RDWR, realtime", fifo.get(), true, -1, EINVAL},
        {"pipe write end, not realtime", plainWriteEnd.get(), false, 0, 0},
        {"pipe read end, not realtime", plainReadEnd.get(), false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.fd, -1);
        // Clears what an earlier row left behind, so a stale EINVAL cannot pass for this call's
        // error.
        errno = 0;
        EXPECT_EQ(detail::closeDurably(c.fd, c.realtime), c.result);
        if (c.result == -1) {
            EXPECT_EQ(errno, c.error);
        }
        EXPECT_EQ(isOpen(c.fd), c.result == -1) << "a failed flush leaves the descriptor open";
    }
}

// A failed flush left the descriptor of a file a copy wrote open for ever, since its owner
// forgot it: closing anyway releases it and still reports what the durable close reports.
TEST_F(DurableCloseTest, ClosingAnywayReleasesTheDescriptorAndReportsTheFlush) {
    struct Case {
        const char* name;
        int flags; // of the file; -1 for a pipe's write end, which cannot be synced
        bool realtime;
        int result;
        int error;
    };
    const Case cases[] = {
        {"pipe write end, realtime", -1, true, -1, EINVAL},
        {"pipe write end, not realtime", -1, false, 0, 0},
        {"file O_WRONLY, realtime", O_WRONLY, true, 0, 0},
        {"file O_RDONLY, realtime", O_RDONLY, true, 0, 0},
    };
    // Runs each case through the free function and then through the owning class, which must
    // report the same.
    for (const bool throughOwner : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << (throughOwner ? ", owner" : ""));
            Pipe pipe;
            // A pipe's write end stays owned by pipe as well, whose destructor finds it closed and
            // skips it. A file's descriptor has no other owner here.
            const int fd = c.flags == -1 ? pipe.writeEnd->get() : openFile(c.flags);
            ASSERT_NE(fd, -1);
            errno = 0;
            int result = 0;
            if (throughOwner) {
                detail::DurableDescriptor owner(fd, c.realtime);
                result = owner.close();
                EXPECT_FALSE(owner.valid());
                // This second close and the owner's destructor both run before errno is checked
                // below, so neither may disturb the error of the first close.
                EXPECT_EQ(owner.close(), 0) << "closed once only";
            } else {
                result = detail::closeDurablyAnyway(fd, c.realtime);
            }
            EXPECT_EQ(result, c.result);
            if (c.result == -1) {
                EXPECT_EQ(errno, c.error);
            }
            EXPECT_FALSE(isOpen(fd));
        }
    }
}

TEST_F(DurableCloseTest, BadDescriptorFailsWithEbadf) {
    for (const bool realtime : {false, true}) {
        SCOPED_TRACE(realtime);
        errno = 0;
        // The error must be the same with and without the sync, so a caller need not know which
        // step refused the descriptor.
        EXPECT_EQ(detail::closeDurably(-1, realtime), -1);
        EXPECT_EQ(errno, EBADF);
    }
}

TEST_F(DurableCloseTest, WrittenBytesSurviveADurableClose) {
    const int fd = openFile(O_WRONLY | O_TRUNC);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    EXPECT_EQ(detail::closeDurably(fd, true), 0);
    EXPECT_FALSE(isOpen(fd));
    const Descriptor reread(openFile(O_RDONLY));
    // One byte more than was written: asking for 4 and getting 3 shows that nothing extra is in
    // the file, and the remaining zero ends the string.
    char buffer[4] = {};
    EXPECT_EQ(::read(reread.get(), buffer, sizeof buffer), 3);
    EXPECT_STREQ(buffer, "abc");
}

TEST_F(DurableCloseTest, RealtimeStreamIsFlushedThenSyncedBeforeClosing) {
    struct Case {
        bool realtime;
        int result;
        int error;
    };
    const Case cases[] = {{false, 0, 0}, {true, -1, EINVAL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.realtime);
        Pipe pipe;
        // The stream gets a duplicate, so closing it leaves the pipe's own write end open and the
        // pipe can be checked afterwards.
        std::FILE* stream = ::fdopen(::dup(pipe.writeEnd->get()), "w");
        ASSERT_NE(stream, nullptr);
        ASSERT_GE(std::fputs("abc", stream), 0);
        errno = 0;
        EXPECT_EQ(detail::closeStreamDurably(stream, c.realtime), c.result);
        if (c.result == -1) {
            EXPECT_EQ(errno, c.error);
        }
        // A stream on a pipe is fully buffered, so "abc" was still in memory before the close.
        // Finding it here even when the close failed shows that the flush ran before the sync.
        EXPECT_EQ(pipe.drain(), "abc") << "the buffer reaches the descriptor first";
        if (c.result == -1) {
            // Still open and usable: closing it again works and flushes what follows.
            ASSERT_GE(std::fputs("d", stream), 0);
            EXPECT_EQ(std::fclose(stream), 0);
            EXPECT_EQ(pipe.drain(), "d");
        }
    }
}

TEST_F(DurableCloseTest, RealtimeStreamsOpenForReadingOrOnFilesCloseCleanly) {
    Pipe pipe;
    struct Case {
        const char* name;
        int fd;
        const char* mode;
    };
    // Each descriptor passes to its stream and is closed with it, so no Descriptor owns it. The
    // stream mode has to fit the open flags: "r+" needs O_RDWR.
    const Case cases[] = {
        {"file, w", openFile(O_WRONLY | O_TRUNC), "w"},
        {"file, r+", openFile(O_RDWR), "r+"},
        {"file, r", openFile(O_RDONLY), "r"},
        {"pipe read end, r", ::dup(pipe.readEnd->get()), "r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.fd, -1);
        std::FILE* stream = ::fdopen(c.fd, c.mode);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(detail::closeStreamDurably(stream, true), 0);
        EXPECT_FALSE(isOpen(c.fd));
    }
}

TEST(StreamCloseTest, RealtimeStreamWithoutDescriptorIsNotClosed) {
    char buffer[16] = {};
    // A memory stream has no descriptor to sync, so the realtime close refuses it, while the plain
    // close further down succeeds.
    std::FILE* stream = ::fmemopen(buffer, sizeof buffer, "w");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(detail::closeStreamDurably(stream, true), -1);
    EXPECT_EQ(std::fclose(stream), 0) << "still open";
    stream = ::fmemopen(buffer, sizeof buffer, "w");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(detail::closeStreamDurably(stream, false), 0);
}

// A buffer that cannot be flushed is reported with fflush's failure before any sync or close,
// and the stream is left open for the caller.
TEST(StreamCloseTest, RealtimeStreamWhoseFlushFailsIsNotClosed) {
    std::FILE* stream = std::fopen("/dev/full", "w");
    ASSERT_NE(stream, nullptr);
    // Succeeds because the bytes only enter the stream's buffer; /dev/full refuses them with
    // ENOSPC once they are flushed.
    ASSERT_GE(std::fputs("abc", stream), 0);
    errno = 0;
    EXPECT_EQ(detail::closeStreamDurably(stream, true), EOF);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_NE(::fileno(stream), -1) << "still open";
    // Its buffer may still hold the bytes /dev/full refuses, so fclose may fail too.
    static_cast<void>(std::fclose(stream));
}

TEST(StreamCloseTest, NullStreamIsRefused) {
    for (const bool realtime : {false, true}) {
        SCOPED_TRACE(realtime);
        errno = 0;
        // Null has to be refused explicitly, because fflush(nullptr) would flush every open output
        // stream instead of failing.
        EXPECT_EQ(detail::closeStreamDurably(nullptr, realtime), EOF);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(closeStreamDurably(nullptr), EOF);
}

TEST_F(DurableCloseTest, PublicFunctionsFollowTheProcessAnswer) {
    // On a kernel that is not realtime a pipe's write end closes at once; on a realtime one
    // its flush fails and it stays open.
    Pipe pipe;
    const int fd = pipe.writeEnd->get();
    // The expected result depends on the host. If the descriptor stays open, the pipe's destructor
    // closes it.
    EXPECT_EQ(closeDurably(fd), isRealtimeKernel() ? -1 : 0);
    EXPECT_EQ(isOpen(fd), isRealtimeKernel());
}

} // namespace
} // namespace vyn::qor::osdep
