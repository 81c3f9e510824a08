/*
 * Checks that UniqueFd closes its descriptor exactly once after ownership moves through
 * construction and assignment, and that release hands the descriptor back without closing it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include "common/unique_fd.hpp"

namespace tarnwick {
namespace {

// fcntl with F_GETFD returns -1 on a descriptor that is not open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnceAndHandsOverOwnership) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        UniqueFd first(raw);
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(second.get(), raw);
        UniqueFd third;
        third = std::move(second);
        EXPECT_TRUE(is_open(raw));
    }
    // Only third owned raw when the scope ended, and the moved-from first and second closed
    // nothing.
    EXPECT_FALSE(is_open(raw));

    raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    UniqueFd kept(raw);
    const int released = kept.release();
    EXPECT_FALSE(kept);
    EXPECT_TRUE(is_open(released));
    kept.reset(released);
    kept.reset();
    EXPECT_FALSE(is_open(released));
}

}  // namespace
}  // namespace tarnwick
