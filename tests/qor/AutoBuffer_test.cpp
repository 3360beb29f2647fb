/*
 * Exercises the copy-on-write byte buffer through its public interface: growth of the storage,
 * sharing between copies, comparison, reversal, and reading and writing of length-prefixed records
 * in flat ranges and rings. One table of operations, each starting from "hello", runs twice: on an
 * unshared buffer to pin content and capacity, then on shared copies to show that the other owner
 * keeps its bytes. HeapProbe hooks the buffer's allocations through static state, so one probe is
 * meant to live at a time. Refusals are checked by the location the exception carries as well as
 * by its type. The last tests change and release shared copies from several threads.
 */
#include "qor/AutoBuffer.h"

#include "qor/Exception.h"
#include "qor/detail/AllocationFaultHook.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using vyn::qor::AutoBuffer;
using vyn::qor::ByteView;
using vyn::qor::compareBytes;
using vyn::qor::copyReversed;
namespace ex = vyn::qor::exception;

namespace {

using Bytes = std::vector<unsigned char>;

// A blockless buffer gives a null pointer and size 0; null plus 0 is valid in C++, so the result
// is simply an empty vector.
Bytes bytesOf(const AutoBuffer& buffer) {
    return Bytes(buffer.data(), buffer.data() + buffer.size());
}

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The storage comes out 128 bytes larger than a short text, by the growth rule: "hello" gets 5 +
// 128 = 133, "keep" 132 and "abc" 131. Expected capacities further down build on these numbers.
AutoBuffer bufferOf(const std::string& text) {
    return AutoBuffer(text.data(), static_cast<std::uint32_t>(text.size()));
}

// The view borrows the vector's memory, so the vector must outlive each use of the view. A
// temporary argument lives until the end of the full expression, which is enough to construct an
// AutoBuffer from it.
ByteView viewOf(const Bytes& bytes) {
    return {bytes.data(), static_cast<std::uint32_t>(bytes.size())};
}

// Bytes without a short repeating pattern, different for each seed.
Bytes patternBytes(std::uint32_t n, std::uint32_t seed = 1) {
    Bytes bytes(n);
    // Unsigned arithmetic wraps modulo 2^32, so the same n and seed give the same bytes on every
    // platform. Tests rely on that when they call this twice and compare the results.
    std::uint32_t state = seed * 2654435761u + 1;
    for (unsigned char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        // Takes bits 23 to 30 of the state. The low bits of a generator with a power-of-two
        // modulus repeat after a few steps, and such a pattern could hide bytes copied to the
        // wrong offset.
        byte = static_cast<unsigned char>(state >> 23);
    }
    return bytes;
}

// The record as the format defines it: N least significant byte first, then the content.
Bytes recordOf(const Bytes& content) {
    const auto n = static_cast<std::uint32_t>(content.size());
    // The casts keep the low eight bits of each shift. For 300 bytes, 0x12C, the field is 2C 01 00
    // 00; for 70000, 0x11170, it is 70 11 01 00.
    Bytes record = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                    static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    record.insert(record.end(), content.begin(), content.end());
    return record;
}

// Counts what the buffer asks of the heap, and fails requests on demand. The counts show
// whether an operation allocated at all (a blockless buffer versus an empty block, a copy
// that shares versus one that copies) and that no request is ever for 0 bytes.
class HeapProbe {
public:
    // Starts from zero because the counters are static and still hold what an earlier probe left.
    // A probe built inside the lifetime of another would wipe the outer one's counts, so create it
    // after the setup whose allocations should not count.
    HeapProbe() noexcept {
        requests = 0;
        zeroSized = 0;
        failing = false;
        previous_ = vyn::qor::setAllocationFaultHook(&hook);
    }
    HeapProbe(const HeapProbe&) = delete;
    HeapProbe& operator=(const HeapProbe&) = delete;
    // Puts back the hook found at construction, so a test that leaves early does not leave its
    // failure mode installed for the next one.
    ~HeapProbe() { vyn::qor::setAllocationFaultHook(previous_); }

    // Static because the hook is a plain function without an object to reach. Tests therefore read
    // the counts through the class name, and can switch failing on even though the probe itself is
    // const.
    static inline std::uint32_t requests = 0;
    static inline std::uint32_t zeroSized = 0;
    static inline bool failing = false;

private:
    // Called with the size of a request; returning true makes that request fail. The request is
    // counted either way.
    static bool hook(std::uint32_t size) noexcept {
        ++requests;
        zeroSized += size == 0 ? 1u : 0u;
        return failing;
    }

    vyn::qor::AllocationFaultHook previous_;
};

// E appears in no parameter, so callers must name it. An exception of another type is not caught
// here and ends the test as a failure. A null file is itself an expectation, that the exception
// carries no file name, and does not mean the check is skipped.
template <class E>
void expectThrowsAt(const std::function<void()>& operation, std::int32_t line, const char* file) {
    try {
        operation();
        ADD_FAILURE() << "nothing thrown";
    } catch (const E& error) {
        EXPECT_EQ(error.line(), line);
        if (file == nullptr) {
            EXPECT_EQ(error.file(), nullptr);
        } else {
            EXPECT_STREQ(error.file(), file);
        }
    }
}

// The overflows tested through this helper are expected to report one common location, whichever
// buffer operation ran into them.
void expectOutOfRange(const std::function<void()>& operation) {
    expectThrowsAt<ex::OutOfRange>(operation, 125, "qor/SafeInteger");
}

// Checks needed + max(128, needed / 10) with integer division, falling back to needed itself when
// the sum does not fit 32 bits. For 3904515723 the tenth is 390451572 and the sum is 4294967295,
// the largest value; one more byte needed would make it 2^32.
TEST(AutoBufferGrowth, GrowsByATenthAndAtLeast128Bytes) {
    const struct {
        std::uint32_t needed;
        std::uint32_t capacity;
    } cases[] = {
        {0, 128},
        {1, 129},
        {1279, 1407}, // a tenth is 127: the 128 floor applies
        {1280, 1408}, // a tenth is exactly 128
        {1290, 1419}, // a tenth is 129, rounded down
        {2000, 2200},
        {4294967167u, 4294967167u}, // needed + 128... would pass 0xFFFFFFFF: exactly needed
        {3904515722u, 4294967294u},
        {3904515723u, 4294967295u}, // the sum is 0xFFFFFFFF exactly
        {3904515724u, 3904515724u}, // one more overflows
        {4294967295u, 4294967295u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.needed);
        EXPECT_EQ(AutoBuffer::growthCapacity(c.needed), c.capacity);
    }
}

// Capacity is recomputed from the size needed, not from the old capacity. Pieces of 1, 128 and 1
// go to 129, stay there at exactly 129 bytes, then need 130 and get 130 + 128 = 258.
TEST(AutoBufferGrowth, AppendsGrowOnlyWhenShortAndThenByTheRule) {
    const struct {
        std::vector<std::uint32_t> pieces;
        std::uint32_t capacity;
    } cases[] = {
        {{1}, 129},          {{2000}, 2200},
        {{129}, 257},        {{1, 128}, 129}, // fits the first growth exactly
        {{1, 128, 1}, 258},                   // 130 needed
        {{2000, 200}, 2200},                  // fits
        {{2000, 201}, 2421},                  // 2201 needed: 2201 + 220
    };
    for (const auto& c : cases) {
        AutoBuffer buffer;
        Bytes expected;
        for (std::uint32_t piece : c.pieces) {
            // The length doubles as the seed, so neighbouring pieces of different length hold
            // different bytes and a piece stored at the wrong offset shows up in the comparison.
            const Bytes bytes = patternBytes(piece, piece);
            buffer.append(bytes.data(), piece);
            expected.insert(expected.end(), bytes.begin(), bytes.end());
        }
        SCOPED_TRACE(c.pieces.size());
        EXPECT_EQ(buffer.capacity(), c.capacity);
        EXPECT_EQ(bytesOf(buffer), expected);
    }
}

TEST(AutoBuffer, StatesAfterConstruction) {
    const AutoBuffer blockless;
    EXPECT_EQ(blockless.size(), 0u);
    EXPECT_EQ(blockless.capacity(), 0u);
    EXPECT_EQ(blockless.data(), nullptr);
    // Even without a block the record has its four length bytes.
    EXPECT_EQ(blockless.serializedSize(), 4u);

    // A capacity given to the constructor is taken exactly, without the growth margin, and does
    // not count as content.
    const AutoBuffer sized(100);
    EXPECT_EQ(sized.size(), 0u);
    EXPECT_EQ(sized.capacity(), 100u);
    EXPECT_NE(sized.data(), nullptr);

    const AutoBuffer noStorage(0u);
    EXPECT_EQ(noStorage.capacity(), 0u);
    EXPECT_EQ(noStorage.data(), nullptr);

    const Bytes bytes = {1, 2, 3};
    const AutoBuffer fromView(viewOf(bytes));
    EXPECT_EQ(bytesOf(fromView), bytes);
    // Construction from bytes does apply the growth rule: 3 + 128. The record size follows the
    // content, 4 + 3, and ignores the spare capacity.
    EXPECT_EQ(fromView.capacity(), 131u);
    EXPECT_EQ(fromView.serializedSize(), 7u);
}

// One operation on a buffer holding "hello" with spare capacity (133 bytes of storage), and
// what the buffer holds afterwards.
struct OperationCase {
    const char* name;
    std::function<void(AutoBuffer&)> operation;
    std::string content;
    std::uint32_t capacity;
};

// Static storage lets the captureless lambdas below use it. It holds no zero byte, because the
// expected contents are built from C string literals, which would end at the first one.
const unsigned char kFour[] = {1, 2, 3, 4};

// Append and writeAt grow by the rule, while extend and reserve allocate exactly what is asked.
// Writing one byte at 200 needs 201 and gets 329, yet extending "hello" by 200 gives 205. The
// expected content reflects size alone: writeAt stores bytes past the end without moving the end,
// and a following extend makes them visible.
std::vector<OperationCase> operationCases() {
    return {
        {"append", [](AutoBuffer& b) { b.append("xy", 2); }, "helloxy", 133},
        {"append nothing", [](AutoBuffer& b) { b.append(nullptr, 0); }, "hello", 133},
        {"append beyond the capacity",
         [](AutoBuffer& b) { b.append(std::string(129, 'z').data(), 129); },
         "hello" + std::string(129, 'z'), 262},
        {"append reversed", [](AutoBuffer& b) { b.appendReversed(kFour, 4); },
         "hello\x04\x03\x02\x01", 133},
        {"append own content", [](AutoBuffer& b) { b.append(b.data() + 1, 3); }, "helloell", 133},
        {"append own content while growing",
         [](AutoBuffer& b) {
             b.append(std::string(128, '.').data(), 128);
             // The first append fills the 133 bytes exactly, so this one needs 266 and grows to
             // 394. Its source lies in the storage being replaced, which therefore has to stay
             // readable until the bytes are copied.
             b.append(b.data(), b.size());
         },
         "hello" + std::string(128, '.') + "hello" + std::string(128, '.'), 394},
        {"append own content reversed", [](AutoBuffer& b) { b.appendReversed(b.data(), 3); },
         "helloleh", 133},
        {"write inside", [](AutoBuffer& b) { b.writeAt(1, "EL", 2); }, "hELlo", 133},
        {"write past the end keeps the size", [](AutoBuffer& b) { b.writeAt(5, kFour, 4); },
         "hello", 133},
        {"write past the end, then extend",
         [](AutoBuffer& b) {
             b.writeAt(5, kFour, 4);
             b.extend(4);
         },
         "hello\x01\x02\x03\x04", 133},
        {"write beyond the capacity", [](AutoBuffer& b) { b.writeAt(200, "q", 1); }, "hello", 329},
        {"write nothing", [](AutoBuffer& b) { b.writeAt(0, nullptr, 0); }, "hello", 133},
        {"write overlapping own content", [](AutoBuffer& b) { b.writeAt(1, b.data(), 4); }, "hhell",
         133},
        {"extend within the capacity",
         [](AutoBuffer& b) {
             b.extend(3);
             // The three bytes extend added have no promised value, so they are filled before the
             // comparison. Writing through data() is right only after a changing call such as
             // extend: data() itself does not unshare, and a direct write to a shared block would
             // show in the other copies.
             std::memcpy(b.data() + 5, "abc", 3);
         },
         "helloabc", 133},
        {"extend beyond the capacity, exactly",
         [](AutoBuffer& b) {
             b.extend(200);
             // Drops the added bytes again because their values are unspecified; the capacity of
             // 205 remains as proof of the exact growth.
             b.dropBack(200);
         },
         "hello", 205},
        {"drop back", [](AutoBuffer& b) { b.dropBack(2); }, "hel", 133},
        {"drop back everything", [](AutoBuffer& b) { b.dropBack(5); }, "", 133},
        {"drop back more than there is", [](AutoBuffer& b) { b.dropBack(6); }, "", 133},
        {"clear keeps the storage", [](AutoBuffer& b) { b.clear(); }, "", 133},
        {"release", [](AutoBuffer& b) { b.release(); }, "", 0},
        {"reserve less", [](AutoBuffer& b) { b.reserve(10); }, "hello", 133},
        {"reserve more, exactly", [](AutoBuffer& b) { b.reserve(1000); }, "hello", 1000},
        {"assign",
         [](AutoBuffer& b) {
             const Bytes other = bytesOf("new");
             b.assign(viewOf(other));
         },
         "new", 131},
        {"assign nothing", [](AutoBuffer& b) { b.assign(ByteView{}); }, "", 0},
        {"assign part of itself",
         [](AutoBuffer& b) {
             // The view points into the buffer's own storage, so the new content must be copied
             // out before the old block goes. The capacity becomes 3 + 128 = 131, down from 133,
             // which shows that the storage was replaced and not reused.
             b.assign(ByteView{b.data() + 1, 3});
         },
         "ell", 131},
    };
}

TEST(AutoBuffer, EveryOperation) {
    for (const OperationCase& c : operationCases()) {
        SCOPED_TRACE(c.name);
        AutoBuffer buffer = bufferOf("hello");
        // Stops the test if the starting capacity is off, since the expected capacities in the
        // table are worked out from 133.
        ASSERT_EQ(buffer.capacity(), 133u);
        c.operation(buffer);
        EXPECT_EQ(bytesOf(buffer), bytesOf(c.content));
        EXPECT_EQ(buffer.capacity(), c.capacity);
    }
}

// Whatever a copy does, the buffer it was copied from keeps its content and its storage, and
// the other way round.
TEST(AutoBufferCopyOnWrite, AChangeThroughOneCopyNeverShowsInAnother) {
    for (const OperationCase& c : operationCases()) {
        SCOPED_TRACE(c.name);
        {
            const AutoBuffer source = bufferOf("hello");
            const unsigned char* storage = source.data();
            // Copy construction here and copy assignment below are both covered, and the change
            // comes once from the copy and once from the original, so neither owner may be treated
            // as the one allowed to write in place.
            AutoBuffer copy(source);
            EXPECT_EQ(copy.data(), storage); // shared until the change
            c.operation(copy);
            EXPECT_EQ(source.data(), storage);
            EXPECT_EQ(bytesOf(source), bytesOf("hello"));
            EXPECT_EQ(source.capacity(), 133u);
        }
        {
            AutoBuffer source = bufferOf("hello");
            AutoBuffer copy;
            copy = source;
            const unsigned char* storage = copy.data();
            // Here the original is changed while the assigned copy looks on; the copy must keep
            // the very same storage pointer, so it is the writer that moves away.
            c.operation(source);
            EXPECT_EQ(copy.data(), storage);
            EXPECT_EQ(bytesOf(copy), bytesOf("hello"));
        }
    }
}

TEST(AutoBufferCopyOnWrite, CopyingSharesAndTheFirstChangeCopiesExactly) {
    const AutoBuffer source = bufferOf("hello");
    // Installed after the source is built, so the counts cover just the copying and the later
    // unsharing.
    const HeapProbe probe;
    AutoBuffer copy = source;
    AutoBuffer assigned;
    assigned = copy;
    EXPECT_EQ(HeapProbe::requests, 0u);
    EXPECT_EQ(assigned.data(), source.data());

    copy.dropBack(0); // unshares: a block and exactly the content
    EXPECT_EQ(HeapProbe::requests, 2u);
    EXPECT_NE(copy.data(), source.data());
    EXPECT_EQ(copy.capacity(), 5u);
    EXPECT_EQ(bytesOf(copy), bytesOf("hello"));
    // The capacity of 5 left by unsharing has no spare room, so a following append would have to
    // grow. Dropping 0 bytes from a sole owner asks for nothing.
    copy.dropBack(0); // now unique: nothing more
    EXPECT_EQ(HeapProbe::requests, 2u);
}

TEST(AutoBufferCopyOnWrite, ClearOfASharedBufferLetsGoOfTheBlock) {
    const AutoBuffer source = bufferOf("hello");
    AutoBuffer copy = source;
    // Keeping the storage, as an unshared clear does, would mean copying bytes that are about to
    // be discarded. The shared case drops its reference instead and ends up blockless.
    copy.clear();
    EXPECT_EQ(copy.capacity(), 0u);
    EXPECT_EQ(copy.data(), nullptr);
    EXPECT_EQ(bytesOf(source), bytesOf("hello"));
    copy.append("x", 1);
    EXPECT_EQ(bytesOf(source), bytesOf("hello"));
    EXPECT_EQ(bytesOf(copy), bytesOf("x"));

    // An empty buffer has nothing to clear: it keeps its shared block and that capacity.
    AutoBuffer empty = bufferOf("abc");
    // Unshared, so the 131 bytes of storage survive and the size becomes 0. The copy then shares a
    // block that is empty but has capacity, and clearing it changes nothing.
    empty.clear();
    AutoBuffer emptyCopy = empty;
    emptyCopy.clear();
    EXPECT_EQ(emptyCopy.capacity(), 131u);
    EXPECT_EQ(emptyCopy.data(), empty.data());
}

TEST(AutoBufferCopyOnWrite, SelfAssignmentKeepsTheBlockAndItsSharing) {
    AutoBuffer buffer = bufferOf("hello");
    const AutoBuffer other = buffer;
    const unsigned char* storage = buffer.data();
    // Assigning through a reference gives a true self-assignment without the literal form that
    // some compilers warn about.
    AutoBuffer& alias = buffer;
    buffer = alias;
    buffer = other; // the same block already
    EXPECT_EQ(buffer.data(), storage);
    // The append tests the ownership count after both assignments. Had they lost track of the
    // second owner, buffer would write in place and the change would appear in other.
    buffer.append("!", 1);
    EXPECT_EQ(bytesOf(buffer), bytesOf("hello!"));
    EXPECT_EQ(bytesOf(other), bytesOf("hello"));
    EXPECT_EQ(other.data(), storage);
}

TEST(AutoBufferCopyOnWrite, AMovedBufferHandsOverItsBlock) {
    AutoBuffer source = bufferOf("hello");
    const unsigned char* storage = source.data();
    AutoBuffer moved(std::move(source));
    EXPECT_EQ(moved.data(), storage);
    // A moved-from buffer is left blockless, so the block has one owner throughout and no bytes
    // are copied.
    EXPECT_EQ(source.data(), nullptr);
    AutoBuffer target = bufferOf("x");
    target = std::move(moved);
    EXPECT_EQ(target.data(), storage);
    EXPECT_EQ(bytesOf(target), bytesOf("hello"));
}

TEST(AutoBuffer, BlocklessAndEmptyBlocks) {
    const HeapProbe probe;
    AutoBuffer buffer;
    buffer.append(nullptr, 0);
    buffer.appendReversed(nullptr, 0);
    buffer.reserve(0);
    buffer.dropBack(3);
    buffer.clear();
    // The calls above are no-ops on a blockless buffer, including dropping more than it holds. The
    // empty writeAt that follows differs: it creates a block, one request, but asks for no storage
    // because the capacity stays 0.
    EXPECT_EQ(HeapProbe::requests, 0u) << "still blockless";
    buffer.writeAt(0, nullptr, 0);
    EXPECT_EQ(HeapProbe::requests, 1u) << "a block, without storage";
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_EQ(buffer.capacity(), 0u);
}

// A C library may answer malloc(0) with null, which the wrappers turn into bad_alloc: no path
// may ask for 0 bytes, copies of empty buffers included.
TEST(AutoBuffer, NeverAsksTheHeapForZeroBytes) {
    const std::function<void(AutoBuffer&)> operations[] = {
        [](AutoBuffer& b) { b.writeAt(0, nullptr, 0); },
        [](AutoBuffer& b) { b.extend(0); },
        [](AutoBuffer& b) { b.dropBack(0); },
        [](AutoBuffer& b) { b.reserve(0); },
        [](AutoBuffer& b) {
            const unsigned char record[] = {0, 0, 0, 0};
            const unsigned char* cursor = record;
            b.deserialize(cursor, record + 4);
        },
        [](AutoBuffer& b) {
            // The leading 9 is filler outside the record. The cursor starts behind it, so the zero
            // length occupies the last four bytes and the record ends exactly at the ring's end.
            const unsigned char ring[] = {9, 0, 0, 0, 0};
            const unsigned char* cursor = ring + 1;
            b.deserializeFromRing(ring, ring + 5, cursor);
        },
    };
    for (const auto& operation : operations) {
        // A fresh probe per operation resets the counters, and it goes in before the buffers are
        // built so that their construction is checked for zero-sized requests too.
        const HeapProbe probe;
        AutoBuffer emptyBlock(0u);
        AutoBuffer shared = emptyBlock;
        // This buffer has size 0 but 131 bytes of storage. Unsharing copies exactly the content,
        // which here would be a request for 0 bytes unless that case is handled.
        const AutoBuffer cleared = [] {
            AutoBuffer b = bufferOf("abc");
            b.clear();
            return b;
        }();
        AutoBuffer sharedCleared = cleared;
        AutoBuffer blockless;
        // The copies go first, while emptyBlock and cleared still hold their blocks, so the
        // operation meets a shared block. emptyBlock comes last, after its copy has been worked
        // on.
        operation(shared);
        operation(sharedCleared);
        operation(blockless);
        operation(emptyBlock);
        EXPECT_EQ(HeapProbe::zeroSized, 0u);
        EXPECT_EQ(shared.size(), 0u);
        EXPECT_EQ(sharedCleared.size(), 0u);
    }
}

TEST(AutoBuffer, SizeOverflowThrowsBeforeAnythingChanges) {
    AutoBuffer buffer = bufferOf("abc");
    const unsigned char byte = 0;
    // With 3 bytes held, 3 + 0xFFFFFFFD is 2^32, the smallest sum that does not fit. Just one byte
    // is readable behind the pointer, so the size must be refused before any byte is read.
    expectOutOfRange([&] { buffer.append(&byte, 0xFFFFFFFDu); });
    expectOutOfRange([&] { buffer.appendReversed(&byte, 0xFFFFFFFDu); });
    expectOutOfRange([&] { buffer.extend(0xFFFFFFFDu); });
    // For writeAt the overflow lies in offset plus length, whatever the current size: 0xFFFFFFFF +
    // 1 here, and 1 + 0xFFFFFFFF in the next call.
    expectOutOfRange([&] { buffer.writeAt(0xFFFFFFFFu, &byte, 1); });
    expectOutOfRange([&] { buffer.writeAt(1, &byte, 0xFFFFFFFFu); });
    EXPECT_EQ(bytesOf(buffer), bytesOf("abc"));
    EXPECT_EQ(buffer.capacity(), 131u);
}

// An exhausted heap leaves the buffer with its block, storage, capacity and content.
TEST(AutoBuffer, AllocationFailureChangesNothing) {
    const struct {
        const char* name;
        std::function<void(AutoBuffer&)> operation;
    } cases[] = {
        {"growing append", [](AutoBuffer& b) { b.append(std::string(200, 'x').data(), 200); }},
        {"reserve", [](AutoBuffer& b) { b.reserve(1000); }},
        {"extend", [](AutoBuffer& b) { b.extend(1000); }},
        {"write beyond the capacity", [](AutoBuffer& b) { b.writeAt(500, "x", 1); }},
        {"assign",
         [](AutoBuffer& b) {
             // Four bytes would fit the 133 already there, yet the case expects a failed
             // allocation: assign builds new storage first and gives up the old one after that
             // succeeds.
             b.assign(ByteView{kFour, 4});
         }},
        {"deserialize",
         [](AutoBuffer& b) {
             const Bytes record = recordOf(patternBytes(300));
             const unsigned char* cursor = record.data();
             b.deserialize(cursor, record.data() + record.size());
         }},
    };
    for (const auto& c : cases) {
        for (const bool shared : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (shared ? ", shared" : ", unique"));
            AutoBuffer buffer = bufferOf("hello");
            // When shared, this second owner lives to the end of the iteration, so the operation
            // also has to allocate for unsharing. Otherwise it is an unrelated blockless buffer.
            const AutoBuffer other = shared ? buffer : AutoBuffer();
            const unsigned char* storage = buffer.data();
            const HeapProbe probe;
            // Switched on after the buffers exist, so that the operation under test is the first
            // to meet the failure.
            HeapProbe::failing = true;
            EXPECT_THROW(c.operation(buffer), std::bad_alloc);
            HeapProbe::failing = false;
            // The same pointer, capacity and bytes as before mean that the operation finished its
            // allocations before it touched the block.
            EXPECT_EQ(buffer.data(), storage);
            EXPECT_EQ(buffer.capacity(), 133u);
            EXPECT_EQ(bytesOf(buffer), bytesOf("hello"));
        }
    }
}

TEST(AutoBufferCompare, OrdersBytesUnsignedThenByLength) {
    const struct {
        Bytes a;
        Bytes b;
        int order;
    } cases[] = {
        {{}, {}, 0},
        {{0x61, 0x62}, {0x61, 0x62, 0x63}, -1},
        {{0x62}, {0x61, 0x62, 0x63}, 1},
        {{0x61, 0x62, 0x63}, {0x61, 0x62, 0x63}, 0},
        {{}, {0x00}, -1},
        {{0x80}, {0x7F}, 1}, // unsigned: a signed char would order these the other way
        {{0xFF, 0x00}, {0xFF}, 1},
        {{0x01, 0x02}, {0x01, 0x03}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a.size() << " vs " << c.b.size());
        // The result is compared with exactly -1, 0 or 1, so returning a raw difference or
        // whatever memcmp gives would fail. Swapping the arguments must flip the sign.
        EXPECT_EQ(compareBytes(viewOf(c.a), viewOf(c.b)), c.order);
        EXPECT_EQ(compareBytes(viewOf(c.b), viewOf(c.a)), -c.order);
        const AutoBuffer a(viewOf(c.a));
        const AutoBuffer b(viewOf(c.b));
        EXPECT_EQ(a < b, c.order < 0);
        EXPECT_EQ(a == b, c.order == 0);
        EXPECT_EQ(a != b, c.order != 0);
    }
    // Equality looks at content alone: a buffer without a block equals an empty one with 10 bytes
    // of capacity.
    EXPECT_TRUE(AutoBuffer() == AutoBuffer(10));
}

TEST(AutoBufferReverse, BothFormsReverseAndDifferOnlyInTraversal) {
    for (std::uint32_t n = 0; n <= 9; ++n) {
        SCOPED_TRACE(n);
        const Bytes source = patternBytes(n);
        const Bytes expected(source.rbegin(), source.rend());
        // One extra byte behind each destination detects a write past n, and gives a valid pointer
        // even for n = 0.
        Bytes byDestination(n + 1, 0xEE);
        Bytes bySource(n + 1, 0xEE);
        copyReversed(n, byDestination.data(), source.data(), vyn::qor::destinationOrdered);
        copyReversed(n, bySource.data(), source.data(), vyn::qor::sourceOrdered);
        EXPECT_EQ(Bytes(byDestination.begin(), byDestination.begin() + n), expected);
        EXPECT_EQ(Bytes(bySource.begin(), bySource.begin() + n), expected);
        EXPECT_EQ(byDestination[n], 0xEE);
        EXPECT_EQ(bySource[n], 0xEE);
    }
    // In place, the order of the visits shows.
    unsigned char destinationFirst[] = {'1', '2', '3', '4'};
    // Destination order writes index 0 first: it becomes '4', index 1 becomes '3', then indexes 2
    // and 3 read the bytes already overwritten, giving "4334".
    copyReversed(4, destinationFirst, destinationFirst, vyn::qor::destinationOrdered);
    EXPECT_EQ(std::string(destinationFirst, destinationFirst + 4), "4334");
    unsigned char sourceFirst[] = {'1', '2', '3', '4'};
    // Source order reads index 0 first and writes it to the end: "1231", then "1221", after which
    // the remaining reads see changed bytes that happen to match. Neither form reverses in place.
    copyReversed(4, sourceFirst, sourceFirst, vyn::qor::sourceOrdered);
    EXPECT_EQ(std::string(sourceFirst, sourceFirst + 4), "1221");
}

TEST(AutoBufferRecord, SerializesExactBytes) {
    // The sizes reach different bytes of the length field: 300 needs the second and 70000 the
    // third.
    const struct {
        Bytes content;
        Bytes record;
    } cases[] = {
        {{}, {0, 0, 0, 0}},
        {{0x61, 0x62, 0x63}, {3, 0, 0, 0, 0x61, 0x62, 0x63}},
        {patternBytes(300), recordOf(patternBytes(300))},
        {patternBytes(70000), recordOf(patternBytes(70000))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.size());
        const AutoBuffer buffer = c.content.empty() ? AutoBuffer() : AutoBuffer(viewOf(c.content));
        ASSERT_EQ(buffer.serializedSize(), c.record.size());
        // Three spare bytes lie behind the record. Serializing must leave them at 0xEE, and the
        // read below gets them in its range, showing that it stops at the announced length and not
        // at the limit.
        Bytes range(c.record.size() + 3, 0xEE);
        unsigned char* cursor = range.data();
        buffer.serialize(cursor, range.data() + range.size());
        EXPECT_EQ(cursor, range.data() + c.record.size());
        const auto recordEnd = range.begin() + static_cast<std::ptrdiff_t>(c.record.size());
        EXPECT_EQ(Bytes(range.begin(), recordEnd), c.record);
        EXPECT_EQ(Bytes(recordEnd, range.end()), Bytes(3, 0xEE));

        const unsigned char* readCursor = range.data();
        // Starts with other content, so leftover bytes would show if reading appended to the
        // buffer instead of replacing what it holds.
        AutoBuffer back = bufferOf("old content");
        EXPECT_EQ(back.deserialize(readCursor, range.data() + range.size()), c.content.size());
        EXPECT_EQ(readCursor, range.data() + c.record.size());
        EXPECT_EQ(bytesOf(back), c.content);
    }
}

TEST(AutoBufferRecord, AFullRangeIsLeftUntouched) {
    const AutoBuffer buffer = bufferOf("abcdef");
    // The record takes 4 + 6 = 10 bytes, so each room from 0 to 9 is too small. From 4 on the
    // length field alone would fit, which is why the whole record must be measured before the
    // first byte is written.
    for (std::size_t room = 0; room < 10; ++room) {
        SCOPED_TRACE(room);
        Bytes range(room + 1, 0xEE);
        unsigned char* cursor = range.data();
        expectThrowsAt<ex::BufferOverflow>([&] { buffer.serialize(cursor, range.data() + room); },
                                           0, nullptr);
        EXPECT_EQ(cursor, range.data());
        EXPECT_EQ(range, Bytes(room + 1, 0xEE)) << "not even the length field is written";
    }
    Bytes range(16, 0xEE);
    // The cursor lies 4 bytes behind the limit. Taken as an unsigned number that negative distance
    // would look like ample room, so it has to be refused as none.
    unsigned char* beyond = range.data() + 8;
    expectThrowsAt<ex::BufferOverflow>([&] { buffer.serialize(beyond, range.data() + 4); }, 0,
                                       nullptr);
    EXPECT_EQ(range, Bytes(16, 0xEE));
}

TEST(AutoBufferRecord, ShortOrLyingRecordsAreRefusedWithoutChange) {
    // In the largest-length case, 0xFFFFFFFF + 4 wraps to 3 in 32 bits, which would seem to fit
    // the 7 bytes present. The announced length must be checked without such a sum.
    const struct {
        const char* name;
        Bytes range;
    } cases[] = {
        {"nothing", {}},
        {"three bytes", {1, 0, 0}},
        {"five announced, four there", {5, 0, 0, 0, 1, 2, 3, 4}},
        {"largest length", {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}},
        {"one past what is there", {1, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An exact-size heap block, so that any read past the range is a sanitizer error.
        const Bytes exact = c.range;
        const unsigned char* begin = exact.data();
        const unsigned char* cursor = begin;
        AutoBuffer buffer = bufferOf("keep");
        expectThrowsAt<ex::DeserializationError>(
            [&] { buffer.deserialize(cursor, begin + c.range.size()); }, 0, nullptr);
        // For flat ranges a refusal leaves the cursor at the start of the record even when the
        // length was readable, so a caller can try again once more bytes have arrived. The ring
        // form behaves differently.
        EXPECT_EQ(cursor, begin);
        EXPECT_EQ(bytesOf(buffer), bytesOf("keep"));
        EXPECT_EQ(buffer.capacity(), 132u);
    }
    const Bytes record = {0, 0, 0, 0};
    const unsigned char* beyond = record.data() + 4;
    AutoBuffer buffer;
    expectThrowsAt<ex::DeserializationError>([&] { buffer.deserialize(beyond, record.data()); }, 0,
                                             nullptr);
}

TEST(AutoBufferRecord, ReadsRecordsBackToBack) {
    const Bytes first = patternBytes(5, 1);
    const Bytes second = patternBytes(0, 2);
    const Bytes third = patternBytes(200, 3);
    Bytes stream = recordOf(first);
    // The middle record is empty, so the loop below also shows that a zero length clears the
    // content left by the read before it.
    for (const Bytes* content : {&second, &third}) {
        const Bytes record = recordOf(*content);
        stream.insert(stream.end(), record.begin(), record.end());
    }
    const unsigned char* cursor = stream.data();
    const unsigned char* limit = stream.data() + stream.size();
    AutoBuffer buffer;
    for (const Bytes* content : {&first, &second, &third}) {
        EXPECT_EQ(buffer.deserialize(cursor, limit), content->size());
        EXPECT_EQ(bytesOf(buffer), *content);
    }
    // The cursor one read leaves is the start of the next record, and after the third it meets the
    // limit exactly.
    EXPECT_EQ(cursor, limit);
}

// The capacity a record read leaves follows reserve, clear and append.
TEST(AutoBufferRecord, ReadingSizesTheStorage) {
    const Bytes record = recordOf(patternBytes(10));
    const struct {
        const char* name;
        std::function<AutoBuffer()> make;
        bool shared;
        std::uint32_t capacity;
    } cases[] = {
        {"blockless", [] { return AutoBuffer(); }, false, 10},
        {"large", [] { return AutoBuffer(50); }, false, 50},
        {"holding 2 bytes", [] { return bufferOf("ab"); }, false, 130},
        {"shared, large enough", [] { return bufferOf("ab"); }, true, 138}, // let go, regrown
        {"shared, too small", [] { return AutoBuffer(4); }, true, 10},      // copied, reserved
    };
    // Reading makes room exactly, clears, then appends. A blockless buffer thus gets 10, not 138.
    // A shared one holding 2 bytes has room for 10 in its 130, but clear lets go of the block and
    // the append grows afresh to 10 + 128 = 138.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AutoBuffer buffer = c.make();
        const AutoBuffer other = c.shared ? buffer : AutoBuffer();
        const unsigned char* cursor = record.data();
        buffer.deserialize(cursor, record.data() + record.size());
        EXPECT_EQ(buffer.capacity(), c.capacity);
        EXPECT_EQ(bytesOf(buffer), patternBytes(10));
    }
}

// Every cursor position of rings of several sizes, for records that fit without wrapping,
// wrap inside the length field, wrap inside the content, or fill the ring exactly.
TEST(AutoBufferRing, RecordsWrapAtEveryCursorPosition) {
    const struct {
        std::uint32_t ringSize;
        std::uint32_t contentSize;
    } cases[] = {{4, 0}, {5, 0}, {5, 1}, {14, 10}, {16, 3}, {9, 5}, {300, 290}, {300, 7}};
    for (const auto& c : cases) {
        const Bytes content = patternBytes(c.contentSize, c.ringSize);
        const Bytes record = recordOf(content);
        const AutoBuffer buffer = content.empty() ? AutoBuffer() : AutoBuffer(viewOf(content));
        for (std::uint32_t start = 0; start < c.ringSize; ++start) {
            SCOPED_TRACE(testing::Message() << "ring " << c.ringSize << ", content "
                                            << c.contentSize << ", cursor " << start);
            Bytes ring(c.ringSize, 0xEE);
            unsigned char* cursor = ring.data() + start;
            buffer.serializeToRing(ring.data(), ring.data() + ring.size(), cursor);
            // A record that ends at the ring's end leaves the cursor at the beginning, not at the
            // end pointer. One that fills the ring returns the cursor to where it started, so from
            // the cursor alone a full ring looks like an unwritten one.
            const std::uint32_t end = (start + c.contentSize + 4) % c.ringSize;
            EXPECT_EQ(cursor, ring.data() + end);
            Bytes expected(c.ringSize, 0xEE);
            for (std::uint32_t i = 0; i < record.size(); ++i) {
                // Builds the expected ring one byte at a time with a modulo, independent of how
                // the buffer splits its copies; positions outside the record keep 0xEE.
                expected[(start + i) % c.ringSize] = record[i];
            }
            EXPECT_EQ(ring, expected);

            // The ring is an exact-size heap block: a read beyond it trips the sanitizer.
            const unsigned char* readCursor = ring.data() + start;
            AutoBuffer back = bufferOf("old");
            EXPECT_EQ(back.deserializeFromRing(ring.data(), ring.data() + c.ringSize, readCursor),
                      c.contentSize);
            EXPECT_EQ(readCursor, ring.data() + end);
            EXPECT_EQ(bytesOf(back), content);
        }
    }
}

TEST(AutoBufferRing, TheLengthWrapsAfterItsSecondByte) {
    const Bytes content = patternBytes(10);
    const AutoBuffer buffer(viewOf(content));
    Bytes ring(14, 0xEE);
    // Two bytes remain before the end. The length 10 puts 10 and 0 there and its two zero bytes at
    // the front; the content follows at 2 to 11, and the cursor returns to 12. The 0xEE fill tells
    // a written zero from an untouched byte.
    unsigned char* cursor = ring.data() + 12;
    buffer.serializeToRing(ring.data(), ring.data() + 14, cursor);
    EXPECT_EQ(ring[12], 10);
    EXPECT_EQ(ring[13], 0);
    EXPECT_EQ(ring[0], 0);
    EXPECT_EQ(ring[1], 0);
    EXPECT_EQ(Bytes(ring.begin() + 2, ring.begin() + 12), content);
    EXPECT_EQ(cursor, ring.data() + 12);
}

TEST(AutoBufferRing, ARingTooSmallForTheRecordIsLeftUntouched) {
    const AutoBuffer buffer(viewOf(patternBytes(10)));
    // The record needs 4 + 10 = 14 bytes, so 13 is the largest ring that must be refused. The
    // extra byte keeps the pointer valid at size 0 and shows a stray write.
    for (std::uint32_t size = 0; size <= 13; ++size) {
        SCOPED_TRACE(size);
        Bytes ring(size + 1, 0xEE);
        unsigned char* cursor = ring.data();
        expectThrowsAt<ex::BufferOverflow>(
            [&] { buffer.serializeToRing(ring.data(), ring.data() + size, cursor); }, 508,
            "qor/AutoBuffer");
        EXPECT_EQ(cursor, ring.data());
        EXPECT_EQ(ring, Bytes(size + 1, 0xEE));
    }
    Bytes ring(20, 0xEE);
    // Past the ring's end at 16 but still inside the 20-byte vector, so the pointer is valid and a
    // write through it would be seen. The length helper must refuse such a cursor as well.
    unsigned char* outside = ring.data() + 18;
    expectThrowsAt<ex::BufferOverflow>(
        [&] { buffer.serializeToRing(ring.data(), ring.data() + 16, outside); }, 508,
        "qor/AutoBuffer");
    EXPECT_EQ(ring, Bytes(20, 0xEE));
    expectThrowsAt<ex::BufferOverflow>(
        [&] { vyn::qor::writeLengthToRing(buffer, ring.data(), ring.data() + 16, outside); }, 508,
        "qor/AutoBuffer");
    EXPECT_EQ(ring, Bytes(20, 0xEE));
}

TEST(AutoBufferRing, ReadingRefusesRingsTooSmallForTheLengthOrTheRecord) {
    for (std::uint32_t size = 0; size <= 3; ++size) {
        SCOPED_TRACE(size);
        const Bytes exact(size);
        const unsigned char* cursor = exact.data();
        AutoBuffer buffer = bufferOf("keep");
        expectThrowsAt<ex::DeserializationError>(
            [&] { buffer.deserializeFromRing(exact.data(), exact.data() + size, cursor); }, 583,
            "qor/AutoBuffer");
        EXPECT_EQ(cursor, exact.data());
        EXPECT_EQ(bytesOf(buffer), bytesOf("keep"));
    }
    const Bytes ring = {0, 0, 0, 0, 0, 0};
    // The end pointer is not a valid cursor, even though the ring has 6 bytes: a cursor that
    // reaches the end must already have been wrapped to the beginning.
    const unsigned char* outside = ring.data() + 6;
    AutoBuffer buffer;
    expectThrowsAt<ex::DeserializationError>(
        [&] { buffer.deserializeFromRing(ring.data(), ring.data() + 6, outside); }, 583,
        "qor/AutoBuffer");

    // 3 content bytes announced in a ring of 6: the cursor has moved past the length field.
    const Bytes lying = {9, 9, 3, 0, 0, 0};
    const Bytes& exact = lying;
    const unsigned char* cursor = exact.data() + 2;
    AutoBuffer kept = bufferOf("keep");
    // The length 3 is read from offsets 2 to 5, leaving 6 - 4 = 2 bytes for content, so the record
    // cannot be real. The buffer keeps its content but the cursor has wrapped to offset 0; a
    // caller who wants to retry must save the cursor beforehand.
    expectThrowsAt<ex::DeserializationError>(
        [&] { kept.deserializeFromRing(exact.data(), exact.data() + 6, cursor); }, 551,
        "qor/AutoBuffer");
    EXPECT_EQ(cursor, exact.data());
    EXPECT_EQ(bytesOf(kept), bytesOf("keep"));

    // Again 0xFFFFFFFF + 4 would wrap to 3 and seem to fit a ring of 5.
    const Bytes largest = {0xFF, 0xFF, 0xFF, 0xFF, 0};
    const unsigned char* start = largest.data();
    expectThrowsAt<ex::DeserializationError>(
        [&] { kept.deserializeFromRing(largest.data(), largest.data() + 5, start); }, 551,
        "qor/AutoBuffer");
}

TEST(AutoBufferRing, LengthHelpersWriteAndReadLeastSignificantFirst) {
    unsigned char ring[5] = {};
    // The content has 513 bytes, far more than the ring. That is fine here because the helper
    // writes the four length bytes and needs room for those alone: 01 02 at offsets 3 and 4, then
    // 00 00 at 0 and 1.
    const AutoBuffer buffer(viewOf(patternBytes(0x0201)));
    unsigned char* end = vyn::qor::writeLengthToRing(buffer, ring, ring + 5, ring + 3);
    EXPECT_EQ(end, ring + 2);
    const unsigned char expected[5] = {0x00, 0x00, 0, 0x01, 0x02};
    EXPECT_EQ(std::memcmp(ring, expected, 5), 0);
    const unsigned char* cursor = ring + 3;
    EXPECT_EQ(vyn::qor::readLengthFromRing(ring, ring + 5, cursor), 0x0201u);
    EXPECT_EQ(cursor, ring + 2);
}

// Each thread gets its own copy of one shared buffer and changes it, copies it further and
// drops the copies; the block is freed exactly once, and no thread sees another's changes.
TEST(AutoBufferConcurrency, CopiesOfOneBufferChangeIndependentlyInThreads) {
    constexpr int kThreads = 8;
    // Must not exceed the 1000 bytes of the original, as the round number is used as an index into
    // it.
    constexpr int kRounds = 300;
    const Bytes original = patternBytes(1000);
    AutoBuffer source(viewOf(original));
    // The source and the eight elements share one block at this point, so the threads contend for
    // its ownership count from their first change on. Separate elements of this vector, and of
    // mismatches, can be used by separate threads without a lock.
    std::vector<AutoBuffer> copies(kThreads, source);
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop variable goes on changing while the thread runs.
        threads.emplace_back([&, t] {
            AutoBuffer& mine = copies[static_cast<std::size_t>(t)];
            const auto mark = static_cast<unsigned char>(t);
            for (int round = 0; round < kRounds; ++round) {
                AutoBuffer again = mine; // shares, then unshares on the next change
                again.writeAt(static_cast<std::uint32_t>(round), &mark, 1);
                again.appendReversed(&mark, 1);
                const AutoBuffer view = mine; // not yet written at `round`
                const auto at = static_cast<std::size_t>(round);
                mismatches[static_cast<std::size_t>(t)] +=
                    view.size() != original.size() || view.data()[at] != original[at] ? 1 : 0;
                // Gives up the old block and shares the one of again, which still owns it during
                // the dropBack below. That call therefore has to copy before removing the byte
                // appended above, and mine is back at 1000 bytes for the next round.
                mine = again;
                mine.dropBack(1);
            }
            mine.append(&mark, 1);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(bytesOf(source), original);
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0);
        // Thread 3, for example, ends with 300 bytes of value 3, the original bytes 300 to 999,
        // and one more 3 from the final append.
        Bytes expected = original;
        for (int round = 0; round < kRounds; ++round) {
            expected[static_cast<std::size_t>(round)] = static_cast<unsigned char>(t);
        }
        expected.push_back(static_cast<unsigned char>(t));
        EXPECT_EQ(bytesOf(copies[static_cast<std::size_t>(t)]), expected);
    }
}

TEST(AutoBufferConcurrency, TheLastOfManyReleasesFreesTheBlock) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 50; ++round) {
        // The temporary buffer is gone after this statement, so the eight copies are the sole
        // owners and whichever thread lets go last has to free the block.
        std::vector<AutoBuffer> copies(kThreads, AutoBuffer(viewOf(patternBytes(64))));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&copies, t] {
                AutoBuffer& mine = copies[static_cast<std::size_t>(t)];
                // Even threads drop their reference directly; odd ones drop it by unsharing, which
                // copies the 64 bytes before letting go. The two paths race in each round. A block
                // freed twice or not at all has no assertion here and would show up through the
                // heap's own checks or a sanitizer.
                if (t % 2 == 0) {
                    mine.release();
                } else {
                    mine.append("x", 1);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (int t = 1; t < kThreads; t += 2) {
            EXPECT_EQ(copies[static_cast<std::size_t>(t)].size(), 65u);
        }
    }
}

} // namespace
