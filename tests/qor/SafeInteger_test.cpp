/*
 * Checks 32-bit unsigned arithmetic that throws OutOfRange instead of wrapping. The tables list
 * operands around the overflow limit with either a result or the line number expected in the
 * exception; that number tells which operation refused: 125 for addition, 163 for multiplication
 * and 194 for doubling. thrownLine turns a computation into such a number, so success and failure
 * go through the same comparison.
 */
#include "qor/SafeInteger.h"

#include "qor/Exception.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using vyn::qor::SafeInteger;
namespace ex = vyn::qor::exception;

namespace {

// Runs the computation and reports the line it threw with, 0 when it returned; the result
// is written only on success, so a throwing operation is also seen not to produce a value.
std::int32_t thrownLine(const std::function<std::uint32_t()>& compute, std::uint32_t& result) {
    // Only OutOfRange is handled; another exception type escapes and fails the test.
    try {
        result = compute();
        return 0;
    } catch (const ex::OutOfRange& e) {
        EXPECT_STREQ(e.file(), "qor/SafeInteger");
        EXPECT_STREQ(e.what(), "Out of range");
        return e.line();
    }
}

// A line of 0 marks a row that must succeed. Doubling has one operand, so its rows set b to 0 and
// ignore it.
struct BinaryCase {
    std::uint32_t a;
    std::uint32_t b;
    std::uint32_t expected; // meaningful when line is 0
    std::int32_t line;
};

TEST(SafeInteger, AdditionAtEveryBoundary) {
    const BinaryCase cases[] = {
        {0, 0, 0, 0},
        {4294967294u, 1, 4294967295u, 0},
        {0, 4294967295u, 4294967295u, 0},
        {4294967295u, 0, 4294967295u, 0},
        {2147483648u, 2147483647u, 4294967295u, 0},
        {4294967295u, 1, 0, 125},
        {1, 4294967295u, 0, 125},
        {2147483648u, 2147483648u, 0, 125},
        {4294967295u, 4294967295u, 0, 125},
    };
    for (const BinaryCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " + " << c.b);
        // A marker that no row expects as a result: if it is still there after a throw, nothing
        // was written.
        std::uint32_t plain = 0xDEADBEEF;
        EXPECT_EQ(thrownLine([&] { return (SafeInteger(c.a) + c.b).value(); }, plain), c.line);
        std::uint32_t safe = 0xDEADBEEF;
        EXPECT_EQ(thrownLine([&] { return (SafeInteger(c.a) + SafeInteger(c.b)).value(); }, safe),
                  c.line);
        const std::uint32_t expected = c.line == 0 ? c.expected : 0xDEADBEEF;
        EXPECT_EQ(plain, expected);
        EXPECT_EQ(safe, expected);
    }
}

TEST(SafeInteger, MultiplicationByElementSizes) {
    // 4294967295 / 4 is 1073741823 with remainder 3, so 1073741823 * 4 = 4294967292 fits, while
    // 1073741824 * 4 is exactly 2^32. With 12 the last factor that fits is 357913941. A zero on
    // either side gives 0, not an error.
    const BinaryCase cases[] = {
        {0, 4, 0, 0},
        {1073741823u, 4, 4294967292u, 0},
        {1073741824u, 4, 0, 163},
        {4294967295u, 4, 0, 163},
        {357913941u, 12, 4294967292u, 0},
        {357913942u, 12, 0, 163},
        {4294967295u, 1, 4294967295u, 0},
        {2147483647u, 2, 4294967294u, 0},
        {2147483648u, 2, 0, 163},
        {4294967295u, 0, 0, 0},
    };
    for (const BinaryCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " * " << c.b);
        std::uint32_t result = 0xDEADBEEF;
        EXPECT_EQ(thrownLine([&] { return (SafeInteger(c.a) * c.b).value(); }, result), c.line);
        EXPECT_EQ(result, c.line == 0 ? c.expected : 0xDEADBEEF);
    }
}

TEST(SafeInteger, Doubling) {
    const BinaryCase cases[] = {
        {0, 0, 0, 0},
        {1, 0, 2, 0},
        {2147483647u, 0, 4294967294u, 0},
        {2147483648u, 0, 0, 194},
        {4294967295u, 0, 0, 194},
    };
    for (const BinaryCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "doubled " << c.a);
        std::uint32_t result = 0xDEADBEEF;
        EXPECT_EQ(thrownLine([&] { return SafeInteger(c.a).doubled().value(); }, result), c.line);
        EXPECT_EQ(result, c.line == 0 ? c.expected : 0xDEADBEEF);
    }
}

TEST(SafeInteger, OperandIsUnchangedByAFailedOperation) {
    const SafeInteger a(4294967295u);
    EXPECT_THROW((void)(a + 1u), ex::OutOfRange);
    EXPECT_THROW((void)(a * 4u), ex::OutOfRange);
    EXPECT_THROW((void)a.doubled(), ex::OutOfRange);
    EXPECT_EQ(a.value(), 4294967295u);
}

TEST(SafeInteger, ChainedBlockSizeOfWideStorage) {
    // (n + 1) * 4, the shape every wide block size takes.
    EXPECT_EQ(((SafeInteger(1073741822u) + 1u) * 4u).value(), 4294967292u);
    // 1073741823 + 1 still fits, so the multiplication by 4 is what throws.
    std::uint32_t result = 0;
    EXPECT_EQ(thrownLine([] { return ((SafeInteger(1073741823u) + 1u) * 4u).value(); }, result),
              163);
    // The addition fails first, hence 125. Had it wrapped to 0, the product would be 0 and look
    // like a valid size.
    EXPECT_EQ(thrownLine([] { return ((SafeInteger(4294967295u) + 1u) * 4u).value(); }, result),
              125);
}

} // namespace
