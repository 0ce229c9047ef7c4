#include "main/start_process.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "emulator.h"

namespace agent {
namespace {

int count_open_descriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++count;
    closedir(dir);
    return count - 1;  // the directory's own descriptor
}

bool has_children() {
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST(LaunchPlayer, MissingShellFailsAndLeavesNothingBehind) {
    // qemu-user turns the vfork-style clone of posix_spawn into a plain
    // fork, so a failed exec is never reported back to the caller.
    if (under_emulator())
        GTEST_SKIP() << "qemu-user does not report a failed exec from posix_spawn";
    std::string saved_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", "/nonexistent-dir", 1);
    int before = count_open_descriptors();
    for (int i = 0; i < 50; ++i) EXPECT_EQ(launch_player(), ENOENT);
    setenv("PATH", saved_path.c_str(), 1);
    EXPECT_EQ(count_open_descriptors(), before);
    EXPECT_FALSE(has_children());
}

TEST(ReapFinishedChildren, CollectsTheEndedAndNeverWaitsForTheRunning) {
    pid_t ended = fork();
    if (ended == 0) _exit(0);
    pid_t running = fork();
    if (running == 0) {
        pause();
        _exit(0);
    }
    // Wait, without collecting it, until the first child has ended.
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, ended, &info, WEXITED | WNOWAIT), 0);

    reap_finished_children();

    EXPECT_EQ(waitpid(ended, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(kill(running, 0), 0);
    EXPECT_EQ(waitpid(running, nullptr, WNOHANG), 0);

    kill(running, SIGKILL);
    waitpid(running, nullptr, 0);
    reap_finished_children();  // no children at all: returns at once
}

}  // namespace
}  // namespace agent
