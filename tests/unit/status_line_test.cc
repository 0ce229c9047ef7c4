#include "main/status_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace agent {
namespace {

TEST(WriteFully, CompletesPartialWritesToAPipe) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Larger than the pipe's buffer, so the first write can only be partial.
    std::string payload(1 << 20, 'q');
    for (size_t i = 0; i < payload.size(); i += 4099) payload[i] = static_cast<char>('a' + i % 26);
    std::string received;
    std::thread reader([&] {
        char buffer[8192];
        ssize_t got;
        while ((got = read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, got);
    });
    EXPECT_EQ(write_fully(fds[1], payload), 0);
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(received, payload);
}

TEST(WriteFully, ReportsTheErrorNumber) {
    EXPECT_EQ(write_fully(-1, "x\n"), EBADF);
    int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write_fully(fd, "x\n"), ENOSPC);
    close(fd);
}

using StatusLineDeathTest = ::testing::Test;

TEST_F(StatusLineDeathTest, BrokenPipeEndsWithStatus101AndOneMessage) {
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_IGN);
            int fds[2];
            if (pipe(fds) != 0) _exit(3);
            close(fds[0]);
            dup2(fds[1], STDOUT_FILENO);
            write_status_line("Not checking\n");
            _exit(0);
        },
        ::testing::ExitedWithCode(101),
        "^quorvellaagent: printing to standard output failed: Broken pipe\n$");
}

TEST_F(StatusLineDeathTest, FullDiskEndsWithStatus101) {
    EXPECT_EXIT(
        {
            int fd = open("/dev/full", O_WRONLY);
            dup2(fd, STDOUT_FILENO);
            write_status_line("Not checking\n");
            _exit(0);
        },
        ::testing::ExitedWithCode(101),
        "printing to standard output failed: No space left on device");
}

TEST_F(StatusLineDeathTest, ClosedOutputDropsTheLineAndGoesOn) {
    EXPECT_EXIT(
        {
            close(STDOUT_FILENO);
            write_status_line("Not checking\n");
            write_status_line("Process is running\n");
            _exit(7);
        },
        ::testing::ExitedWithCode(7), "^$");
}

}  // namespace
}  // namespace agent
