#include "main/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace agent {
namespace {

bool close_on_exec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// What a careless parent leaves open: both ends of a pipe, and a copy far
// above them.
struct inherited_descriptors {
    int fds[3] = {-1, -1, -1};
    bool standard_before[3] = {};
    inherited_descriptors() {
        // NOLINTNEXTLINE(android-cloexec-pipe): inherited on purpose
        if (pipe(fds) != 0) return;
        fds[2] = fcntl(fds[0], F_DUPFD, 700);  // NOLINT: inherited on purpose
        for (int fd = 0; fd <= 2; ++fd) standard_before[fd] = close_on_exec(fd);
    }
    ~inherited_descriptors() {
        for (int fd : fds) close(fd);
    }
    // Each still open (the agent keeps them), each close-on-exec (no shell
    // gets them), and 0, 1 and 2 as they were.
    void expect_kept_and_marked() const {
        for (int fd : fds) {
            EXPECT_NE(fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed";
            EXPECT_TRUE(close_on_exec(fd)) << "descriptor " << fd;
        }
        for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(close_on_exec(fd), standard_before[fd]) << fd;
    }
};

TEST(KeepInheritedDescriptors, MarksEverythingAboveTwoAndLeavesTheStandardOnes) {
    inherited_descriptors inherited;
    ASSERT_GE(inherited.fds[2], 700);
    keep_inherited_descriptors_from_launches();
    inherited.expect_kept_and_marked();
}

// The ways taken on kernels older than 5.11, and without /proc.
TEST(KeepInheritedDescriptors, FallbacksMarkTheSame) {
    {
        inherited_descriptors inherited;
        EXPECT_TRUE(mark_by_listing("/proc/self/fd"));
        inherited.expect_kept_and_marked();
    }
    {
        inherited_descriptors inherited;
        mark_by_probing();
        inherited.expect_kept_and_marked();
    }
    EXPECT_FALSE(mark_by_listing("/nonexistent/fd"));
}

}  // namespace
}  // namespace agent
