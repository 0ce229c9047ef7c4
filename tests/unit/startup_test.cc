#include "main/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace agent {
namespace {

bool close_on_exec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// What a careless parent leaves open: both ends of a pipe, a copy at 3 (the
// first descriptor a parent hands on, and the first one the agent must mark)
// and one far above them. Under ctest, 3 is already ctest's own log file:
// it is set aside for the test and put back afterwards.
struct inherited_descriptors {
    static constexpr int first = 3;
    int fds[4] = {-1, -1, -1, -1};
    int set_aside = -1;
    bool standard_before[3] = {};
    inherited_descriptors() {
        if (fcntl(first, F_GETFD) != -1) set_aside = fcntl(first, F_DUPFD_CLOEXEC, 800);
        close(first);
        int ends[2];
        // NOLINTNEXTLINE(android-cloexec-pipe): inherited on purpose
        if (pipe(ends) != 0) return;
        fds[0] = ends[0];
        fds[1] = ends[1];
        fds[2] = fcntl(ends[0], F_DUPFD, 700);  // NOLINT: inherited on purpose
        // With 3 free the pipe takes it; a copy is put there otherwise.
        fds[3] = ends[0] == first || ends[1] == first ? first : dup2(ends[0], first);
        for (int fd = 0; fd <= 2; ++fd) standard_before[fd] = close_on_exec(fd);
    }
    ~inherited_descriptors() {
        for (int fd : fds)
            if (fd != first) close(fd);
        close(first);
        if (set_aside >= 0) {
            dup2(set_aside, first);  // ctest's file goes back without close-on-exec
            close(set_aside);
        }
    }
    // Each still open (the agent keeps them), each close-on-exec (no shell
    // gets them), and 0, 1 and 2 as they were.
    void expect_kept_and_marked() const {
        ASSERT_EQ(fds[3], first) << "no inheritable descriptor at 3";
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
