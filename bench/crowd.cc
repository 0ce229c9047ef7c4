// Fills the process table with idle processes: `crowd N` forks N children
// that wait in pause() until they are killed, then waits itself. Children
// share the parent's pages, so even 10,000 of them cost little memory.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 0;
    for (int i = 0; i < count; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // go with the parent
            for (;;) pause();
        }
        if (pid < 0) {
            std::perror("crowd: fork");
            return 1;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}
