#include "platform/pause.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>

namespace agent {
namespace {

volatile sig_atomic_t interruptions = 0;
void count_interruption(int) { interruptions = interruptions + 1; }

double monotonic_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A caught signal makes nanosleep return early with EINTR; the pause must
// still last its whole length. Only the lower bound is checked: a sleep may
// always run late on a busy machine, never early.
TEST(SleepFull, CaughtSignalsDoNotShortenThePause) {
    struct sigaction action {};
    action.sa_handler = count_interruption;  // no SA_RESTART: nanosleep never restarts anyway
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    itimerval every_100ms{{0, 100'000}, {0, 100'000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every_100ms, nullptr), 0);

    interruptions = 0;
    double started = monotonic_seconds();
    sleep_full(1);
    double slept = monotonic_seconds() - started;

    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_GE(interruptions, 3);
    EXPECT_GE(slept, 1.0);
}

}  // namespace
}  // namespace agent
