// Measures what one check costs, from outside, against pgrep on the same
// /proc. Both sides are measured from exec to the end of their scan, start-up
// included, so the comparison is the one a user makes between the two.
//
//   check_cost agent PATH RUNS   the agent: spawned with output on a pipe,
//                                timed until it enters its pause after the
//                                first check; CPU from /proc/<pid>/schedstat
//   check_cost pgrep RUNS        `pgrep quorvellaplayer`, CPU from wait4
//
// Prints the medians: "<wall µs> <cpu µs>".

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

double now_us() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

std::string read_file(const std::string& path) {
    std::string text(4096, '\0');
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    ssize_t got = read(fd, text.data(), text.size());
    close(fd);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Spawns argv with stdout on `out_fd` and nothing else beyond 0 and 2.
pid_t spawn(char* const argv[], int out_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool in_pause(pid_t pid) {
    std::string call = read_file("/proc/" + std::to_string(pid) + "/syscall");
    return call.rfind("230 ", 0) == 0 || call.rfind("35 ", 0) == 0;
}

void measure_agent(const char* path, int runs) {
    std::vector<double> walls, cpus;
    for (int i = 0; i < runs; ++i) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) std::exit(1);
        std::string program = path;
        char* const argv[] = {program.data(), nullptr};
        double started = now_us();
        pid_t pid = spawn(argv, fds[1]);
        close(fds[1]);
        if (pid < 0) std::exit(1);
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') {
        }
        while (!in_pause(pid)) {
        }
        walls.push_back(now_us() - started);
        std::string schedstat = read_file("/proc/" + std::to_string(pid) + "/schedstat");
        cpus.push_back(std::strtod(schedstat.c_str(), nullptr) / 1e3);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(fds[0]);
    }
    std::printf("%.0f %.0f\n", median(walls), median(cpus));
}

void measure_pgrep(int runs) {
    std::vector<double> walls, cpus;
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (int i = 0; i < runs; ++i) {
        std::string program = "pgrep", pattern = "quorvellaplayer";
        char* const argv[] = {program.data(), pattern.data(), nullptr};
        double started = now_us();
        pid_t pid = spawn(argv, null_fd);
        if (pid < 0) std::exit(1);
        int status;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        walls.push_back(now_us() - started);
        cpus.push_back(static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec));
    }
    close(null_fd);
    std::printf("%.0f %.0f\n", median(walls), median(cpus));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "agent") == 0) {
        measure_agent(argv[2], std::atoi(argv[3]));
    } else if (argc == 3 && std::strcmp(argv[1], "pgrep") == 0) {
        measure_pgrep(std::atoi(argv[2]));
    } else {
        std::fprintf(stderr, "usage: check_cost agent PATH RUNS | check_cost pgrep RUNS\n");
        return 2;
    }
}
