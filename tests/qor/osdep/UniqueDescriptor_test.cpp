#include "qor/osdep/UniqueDescriptor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vyn::qor::osdep {
namespace {

// A fresh descriptor of our own, and whether a descriptor number is still open.
int openDescriptor() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}
bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(UniqueDescriptorTest, ClosesWhatItOwnsOnce) {
    int fd = -1;
    {
        const UniqueDescriptor owner(fd = openDescriptor());
        EXPECT_TRUE(owner.valid());
        EXPECT_EQ(owner.get(), fd);
        EXPECT_TRUE(isOpen(fd));
    }
    EXPECT_FALSE(isOpen(fd));
}

TEST(UniqueDescriptorTest, MovingHandsTheDescriptorOver) {
    const int fd = openDescriptor();
    UniqueDescriptor first(fd);
    UniqueDescriptor second(std::move(first));
    EXPECT_FALSE(first.valid()); // a moved-from owner holds nothing
    EXPECT_EQ(second.get(), fd);

    const int other = openDescriptor();
    UniqueDescriptor third(other);
    third = std::move(second);
    EXPECT_FALSE(isOpen(other)) << "the descriptor it held is closed when it takes another";
    EXPECT_EQ(third.get(), fd);
    EXPECT_TRUE(isOpen(fd));
}

TEST(UniqueDescriptorTest, ReleaseGivesUpWithoutClosingAndResetCloses) {
    const int fd = openDescriptor();
    UniqueDescriptor owner(fd);
    EXPECT_EQ(owner.release(), fd);
    EXPECT_FALSE(owner.valid());
    EXPECT_TRUE(isOpen(fd));

    UniqueDescriptor again(fd);
    again.reset();
    EXPECT_FALSE(again.valid());
    EXPECT_FALSE(isOpen(fd));
    again.reset(); // nothing held: nothing to close
    EXPECT_FALSE(again.valid());
}

} // namespace
} // namespace vyn::qor::osdep
