#include "main/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace agent {
namespace {

bool close_on_exec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// What a parent leaves open without close-on-exec (a pipe, a file) must not
// reach a launched shell; the agent keeps it open, only marked.
TEST(KeepInheritedDescriptors, MarksEverythingAboveTwoAndLeavesTheStandardOnes) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);  // NOLINT(android-cloexec-pipe): inherited on purpose
    int high = fcntl(pipe_ends[0], F_DUPFD, 700);  // NOLINT: inherited on purpose
    ASSERT_GE(high, 700);
    bool standard_before[3];
    for (int fd = 0; fd <= 2; ++fd) standard_before[fd] = close_on_exec(fd);

    keep_inherited_descriptors_from_launches();

    for (int fd : {pipe_ends[0], pipe_ends[1], high}) {
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed";
        EXPECT_TRUE(close_on_exec(fd)) << "descriptor " << fd;
    }
    for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(close_on_exec(fd), standard_before[fd]) << fd;
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    close(high);
}

}  // namespace
}  // namespace agent
