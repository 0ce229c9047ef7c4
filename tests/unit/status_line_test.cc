#include "main/status_line.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#ifdef __GLIBC__
// glibc's XSI strerror_r, the form that musl declares as strerror_r.
extern "C" int __xpg_strerror_r(int error, char* buffer, size_t size);
#endif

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

char state_of_thread(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(") ");
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// A pipe someone set O_NONBLOCK on, full when the line comes: the write
// sleeps until the reader makes room, neither failing with EAGAIN nor
// spinning on it, and the line still arrives in one piece.
TEST(WriteFully, WaitsOnAFullNonBlockingPipeAndKeepsTheLineWhole) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    size_t filled = 0;
    char block[4096] = {};
    for (ssize_t put; (put = write(fds[1], block, sizeof block)) != 0;) {
        if (put < 0) break;
        filled += static_cast<size_t>(put);
    }
    ASSERT_EQ(errno, EAGAIN);

    pid_t writer = static_cast<pid_t>(syscall(SYS_gettid));
    std::string line_read;
    bool writer_slept = false;
    std::thread reader([&] {
        // Make room only once the writer sleeps on the full pipe, or after
        // ten seconds of never seeing it asleep: a writer that retries at
        // once spins in state R, and the line would still arrive whole.
        for (int i = 0; i < 20000 && !writer_slept; ++i) {
            writer_slept = state_of_thread(writer) == 'S';
            if (!writer_slept) usleep(500);
        }
        std::string drain(filled, '\0');
        for (size_t got = 0; got < filled;) {
            ssize_t n = read(fds[0], drain.data() + got, filled - got);
            if (n <= 0) return;
            got += static_cast<size_t>(n);
        }
        char buffer[256];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0) line_read.assign(buffer, static_cast<size_t>(n));
    });
    EXPECT_EQ(write_fully(fds[1], "Process is running\n"), 0);
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(line_read, "Process is running\n");
    EXPECT_TRUE(writer_slept) << "the writer never slept while the pipe was full";
}

// The message carries the reason, not a NUL byte or a number, whichever
// form of strerror_r the C library declares.
TEST(OutputFailureMessage, CarriesTheReasonWithEitherFormOfStrerror) {
    std::string message = output_failure_message(EPIPE);
    EXPECT_EQ(message, "quorvellaagent: printing to standard output failed: Broken pipe\n");
    EXPECT_EQ(message.find('\0'), std::string::npos);

    char gnu_buffer[64] = {};
    const char* gnu_text = "Broken pipe";
    EXPECT_STREQ(strerror_r_text(gnu_text, gnu_buffer), "Broken pipe");
#ifdef __GLIBC__
    char xsi_buffer[64] = {};
    EXPECT_STREQ(
        strerror_r_text(__xpg_strerror_r(ENOSPC, xsi_buffer, sizeof xsi_buffer), xsi_buffer),
        "No space left on device");
    // XSI reports an unknown number as a failure; the message then names it.
    char unknown_buffer[64] = {};
    EXPECT_EQ(strerror_r_text(__xpg_strerror_r(-7, unknown_buffer, sizeof unknown_buffer),
                              unknown_buffer),
              nullptr);
#endif
    // The XSI form as musl returns it: 0 and the text in the buffer, or a
    // failure and nothing to trust in the buffer.
    char filled[] = "Resource temporarily unavailable";
    EXPECT_STREQ(strerror_r_text(0, filled), "Resource temporarily unavailable");
    EXPECT_EQ(strerror_r_text(EINVAL, filled), nullptr);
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
