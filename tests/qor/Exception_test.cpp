/*
 * Pins down the fixed-text exception classes: inheritance at compile time, then text, status code
 * and location at run time. A table holds one row per class, with the concrete type already
 * wrapped in callables, so the tests loop over rows without naming types. A row can make an
 * unthrown object, or throw one and catch it through three handler types; what the handler saw
 * comes back as a plain copy to compare with the row.
 */
#include "qor/Exception.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>

namespace ex = vyn::qor::exception;

namespace {

// Every fixed-text subclass derives from the root, and through it from std::exception.
template <class... Subclasses>
constexpr bool allDeriveFromTheRoot = (std::is_base_of_v<ex::Exception, Subclasses> && ...);
static_assert(std::is_base_of_v<std::exception, ex::Exception>);
// A new fixed-text class has to be added both here and to kCases; neither list fills itself.
static_assert(allDeriveFromTheRoot<
              ex::OutOfRange, ex::BoundExceeded, ex::DeserializationError, ex::BufferOverflow,
              ex::InvalidSequence, ex::InvalidArgument, ex::InvalidLocale, ex::InvalidOperation,
              ex::NonexistentException, ex::FileAlreadyExists, ex::FileWriteFailed,
              ex::FileReadFailed, ex::ObjectAlreadyExists>);
// Sharing a status code does not make one class the other's base.
static_assert(!std::is_base_of_v<ex::OutOfRange, ex::BoundExceeded> &&
              !std::is_base_of_v<ex::BoundExceeded, ex::OutOfRange>);

// What a handler saw of the object it caught.
struct Caught {
    // The texts are copied into strings because the exception object may be gone once the handler
    // returns.
    std::string what;
    std::int32_t code = 0;
    std::int32_t line = 0;
    std::string file;
};

// Throws E by the library's convention, with line 42 and file "qor/test", and catches it with a
// handler for Handler only: an object the handler does not match leaves the test as a failure.
template <class E, class Handler>
Caught throwAndCatchAs() {
    try {
        ex::throwAt(E(), 42, "qor/test");
    } catch (const Handler& handled) {
        // std::exception has no errorCode() or location, so the handler's view is cast back to the
        // root. The reference form throws std::bad_cast if the object is not an ex::Exception, so
        // a wrong type cannot pass silently.
        const auto& root = dynamic_cast<const ex::Exception&>(handled);
        // Building a std::string from a null pointer is undefined, so a lost file name becomes a
        // visible text that fails the comparison instead.
        return {handled.what(), root.errorCode(), root.line(),
                root.file() != nullptr ? root.file() : "(null)"};
    }
}

struct ExceptionCase {
    const char* name;
    std::function<std::unique_ptr<ex::Exception>()> make;
    // The same throw caught by a handler for the class itself, for the root and for
    // std::exception.
    std::function<Caught()> catchers[3];
    const char* text;
    // Unsigned, since literals such as 0x8ABC7007 do not fit std::int32_t; the tests cast it,
    // which gives -1967362041 for that one.
    std::uint32_t code;
};

// E is known only here: the lambda and the three throwAndCatchAs instances hide it behind
// std::function, so rows for different classes can share one array.
template <class E>
ExceptionCase exceptionCase(const char* name, const char* text, std::uint32_t code) {
    return {name,
            [] { return std::make_unique<E>(); },
            {throwAndCatchAs<E, E>, throwAndCatchAs<E, ex::Exception>,
             throwAndCatchAs<E, std::exception>},
            text,
            code};
}
// OutOfRange and BoundExceeded carry the same code and differ in text, so a code alone does not
// identify a row. The root's 0xFFFFFFFF is -1 as a signed value.
const ExceptionCase kCases[] = {
    exceptionCase<ex::Exception>("Exception", "unspecified exception", 0xFFFFFFFF),
    exceptionCase<ex::OutOfRange>("OutOfRange", "Out of range", 0x8ABC7007),
    exceptionCase<ex::BoundExceeded>("BoundExceeded",
                                     "A request was made that would exceed the bounds", 0x8ABC7007),
    exceptionCase<ex::DeserializationError>("DeserializationError", "Failed to deserialize",
                                            0x8ABC7014),
    exceptionCase<ex::BufferOverflow>("BufferOverflow", "Buffer overflowed", 0x8ABC7017),
    exceptionCase<ex::InvalidSequence>("InvalidSequence", "Invalid UTF8 encoding sequence",
                                       0x8ABC7030),
    exceptionCase<ex::InvalidArgument>("InvalidArgument", "Invalid argument(s)", 0x8ABC700F),
    exceptionCase<ex::InvalidLocale>("InvalidLocale", "Invalid locale", 0x8ABC7024),
    exceptionCase<ex::InvalidOperation>("InvalidOperation", "Invalid operation", 0x8ABC700E),
    exceptionCase<ex::NonexistentException>("NonexistentException", "The object does not exist",
                                            0x8ABC700A),
    exceptionCase<ex::FileAlreadyExists>("FileAlreadyExists", "File already exists", 0x8ABC701B),
    exceptionCase<ex::FileWriteFailed>("FileWriteFailed", "Write file operation failed",
                                       0x8ABC7011),
    exceptionCase<ex::FileReadFailed>("FileReadFailed", "Read file operation failed", 0x8ABC7012),
    exceptionCase<ex::ObjectAlreadyExists>("ObjectAlreadyExists", "Object already exists",
                                           0x8ABC7009),
};

TEST(ExceptionHierarchy, TextCodeAndUnsetLocationOfEveryClass) {
    for (const ExceptionCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<ex::Exception> e = c.make();
        EXPECT_STREQ(e->what(), c.text);
        EXPECT_EQ(e->errorCode(), static_cast<std::int32_t>(c.code));
        EXPECT_EQ(e->line(), 0);
        EXPECT_EQ(e->file(), nullptr);
        // The fixed texts are static: another object of the class returns the same pointer.
        EXPECT_EQ(e->what(), c.make()->what());
    }
}

TEST(ExceptionHierarchy, EveryClassIsCaughtByItsOwnTheRootAndTheStandardHandler) {
    // The order must match the one in which exceptionCase fills catchers, because h indexes both;
    // a mismatch would mislabel failures. In the root's own row the first two handlers are the
    // same.
    const char* const handlers[] = {"its own class", "Exception", "std::exception"};
    for (const ExceptionCase& c : kCases) {
        for (std::size_t h = 0; h < std::size(handlers); ++h) {
            SCOPED_TRACE(std::string(c.name) + " caught as " + handlers[h]);
            const Caught caught = c.catchers[h]();
            EXPECT_EQ(caught.what, c.text);
            EXPECT_EQ(caught.code, static_cast<std::int32_t>(c.code));
            EXPECT_EQ(caught.line, 42);
            EXPECT_EQ(caught.file, "qor/test");
        }
    }
}

TEST(ExceptionHierarchy, CopyKeepsLocation) {
    ex::InvalidOperation original;
    original.setLocation(761, "qor/osdep/SharedLibrary");
    const ex::InvalidOperation copy(original);
    EXPECT_EQ(copy.line(), 761);
    EXPECT_STREQ(copy.file(), "qor/osdep/SharedLibrary");
    ex::InvalidOperation assigned;
    assigned = original;
    EXPECT_EQ(assigned.line(), 761);
}

} // namespace
