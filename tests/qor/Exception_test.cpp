#include "qor/Exception.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>

namespace ex = vyn::qor::exception;

namespace {

struct ExceptionCase {
    const char* name;
    std::function<std::unique_ptr<ex::Exception>()> make;
    // Throws the class by the library's convention, with line 42 and file "qor/test".
    std::function<void()> throwLocated;
    const char* text;
    std::uint32_t code;
};

template <class E>
ExceptionCase exceptionCase(const char* name, const char* text, std::uint32_t code) {
    static_assert(std::is_base_of_v<ex::Exception, E>);
    return {name, [] { return std::make_unique<E>(); }, [] { ex::throwAt(E(), 42, "qor/test"); },
            text, code};
}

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
        // The fixed texts are static: the same pointer on every call.
        EXPECT_EQ(e->what(), e->what());
    }
}

TEST(ExceptionHierarchy, EveryClassIsCaughtThroughTheRootWithItsLocation) {
    for (const ExceptionCase& c : kCases) {
        SCOPED_TRACE(c.name);
        bool caught = false;
        try {
            c.throwLocated();
        } catch (const ex::Exception& e) {
            caught = true;
            EXPECT_STREQ(e.what(), c.text);
            EXPECT_EQ(e.errorCode(), static_cast<std::int32_t>(c.code));
            EXPECT_EQ(e.line(), 42);
            EXPECT_STREQ(e.file(), "qor/test");
        }
        EXPECT_TRUE(caught);
    }
}

TEST(ExceptionHierarchy, EveryClassIsCaughtThroughStdException) {
    for (const ExceptionCase& c : kCases) {
        SCOPED_TRACE(c.name);
        bool caught = false;
        try {
            c.throwLocated();
        } catch (const std::exception& e) {
            caught = true;
            EXPECT_STREQ(e.what(), c.text);
        }
        EXPECT_TRUE(caught);
    }
}

TEST(ExceptionHierarchy, DynamicTypeIsKeptThroughBaseHandlers) {
    bool handled = false;
    try {
        ex::throwAt(ex::OutOfRange(), 125, "qor/SafeInteger");
    } catch (const std::exception& caught) {
        handled = true;
        EXPECT_STREQ(caught.what(), "Out of range");
        const auto* root = dynamic_cast<const ex::Exception*>(&caught);
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->errorCode(), static_cast<std::int32_t>(0x8ABC7007));
        EXPECT_EQ(root->line(), 125);
        EXPECT_STREQ(root->file(), "qor/SafeInteger");
    }
    EXPECT_TRUE(handled);
}

TEST(ExceptionHierarchy, BasesAreTheRootForEverySubclass) {
    EXPECT_TRUE((std::is_base_of_v<std::exception, ex::Exception>));
    EXPECT_TRUE((std::is_base_of_v<ex::Exception, ex::ObjectAlreadyExists>));
    EXPECT_FALSE((std::is_base_of_v<ex::OutOfRange, ex::BoundExceeded>));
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
