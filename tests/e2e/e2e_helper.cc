// Test helper for the end-to-end tests, in two roles:
//
// * Installed under the name "bash" earlier on PATH, it stands in for the
//   shell and records what it received (arguments, descriptors, signal mask
//   and dispositions, open-file limit, working directory, process group,
//   environment) into a file of its own under $QA_RECORD_DIR, then exits.
//
// * As `e2e_helper start PROGRAM ARGS...` it execs PROGRAM with only
//   descriptors 0, 1 and 2 open, SIGUSR1 blocked, SIGUSR2 ignored, SIGINT
//   and SIGQUIT at their defaults and the soft open-file limit lowered below
//   the hard one, so a test can see which of these the agent passes on and
//   which it resets. Variants of `start`, each execing PROGRAM the same way:
//   - `start-inheriting`: with a file, both ends of a pipe, a Unix socket
//     and an IP socket open without close-on-exec at 3 to 7, and the file
//     again at 100, as a careless parent would leave them;
//   - `start-on-seqpacket`: with standard output on a SOCK_SEQPACKET socket,
//     which keeps the boundaries of writes; a child prints each message
//     received as one line, its line feeds shown as "\n";
//   - `start-on-full-pipe`: with standard output on a pipe that is full and
//     O_NONBLOCK; a child empties it once PROGRAM sleeps (or has ended), then
//     copies what follows to the helper's standard output.
//
// * As `e2e_helper busy-undumpable NAME` it takes NAME as its command name,
//   makes itself non-dumpable (so the kernel shows its /proc/<pid> as owned
//   by root, whoever runs it) and spins in state R until killed.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

extern char** environ;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string status_field(const std::string& status, const std::string& key) {
    size_t at = status.find("\n" + key + ":");
    if (at == std::string::npos) return "?";
    size_t start = status.find_first_not_of(" \t", at + key.size() + 2);
    return status.substr(start, status.find('\n', start) - start);
}

void describe_descriptors(std::ostream& out) {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return;
    int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
        char target[PATH_MAX] = {};
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) < 0) std::strcpy(target, "?");
        int flags = fcntl(std::atoi(e->d_name), F_GETFL);
        const char* mode = (flags & O_ACCMODE) == O_WRONLY ? "w"
                           : (flags & O_ACCMODE) == O_RDWR ? "rw"
                                                           : "r";
        out << "fd " << e->d_name << " " << target << " " << mode << "\n";
    }
    closedir(dir);
}

int record(int argc, char** argv) {
    const char* dir = std::getenv("QA_RECORD_DIR");
    if (dir == nullptr) return 0;
    std::string base = std::string(dir) + "/launch." + std::to_string(getpid());

    std::ostringstream out;
    for (int i = 0; i < argc; ++i) out << "arg " << i << " " << argv[i] << "\n";
    describe_descriptors(out);
    std::string status = read_file("/proc/self/status");
    out << "sigblk " << status_field(status, "SigBlk") << "\n";
    out << "sigign " << status_field(status, "SigIgn") << "\n";
    rlimit nofile{};
    getrlimit(RLIMIT_NOFILE, &nofile);
    out << "nofile " << nofile.rlim_cur << " " << nofile.rlim_max << "\n";
    char cwd[PATH_MAX] = {};
    out << "cwd " << (getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
    out << "ppid " << getppid() << "\n";
    out << "pgid " << getpgrp() << " sid " << getsid(0) << "\n";

    std::ofstream(base + ".env", std::ios::binary) << read_file("/proc/self/environ");
    // Written last and renamed into place, so a test never sees half a record.
    std::ofstream(base + ".tmp") << out.str();
    std::rename((base + ".tmp").c_str(), (base + ".txt").c_str());
    return 0;
}

void prepare_start() {
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
    signal(SIGUSR2, SIG_IGN);
    // A shell without job control starts background commands with these
    // two ignored; the agent should meet them at their defaults.
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    rlimit nofile{};
    getrlimit(RLIMIT_NOFILE, &nofile);
    if (nofile.rlim_max > 256) {
        nofile.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &nofile);
    }
}

int exec_program(char** argv) {
    execvp(argv[0], argv);
    std::perror("e2e_helper: exec");
    return 127;
}

int start(char** argv) {
    prepare_start();
    return exec_program(argv);
}

// Descriptors deliberately left without close-on-exec (NOLINT below).
int start_inheriting(char** argv) {
    prepare_start();
    const char* dir = std::getenv("QA_RECORD_DIR");
    std::string file = std::string(dir ? dir : "/tmp") + "/inherited-file";
    int fds[2];
    if (open(file.c_str(), O_RDWR | O_CREAT, 0600) != 3 ||  // NOLINT
        pipe(fds) != 0 ||                                   // NOLINT: 4 and 5
        socket(AF_UNIX, SOCK_STREAM, 0) != 6 ||             // NOLINT
        socket(AF_INET, SOCK_DGRAM, 0) != 7 ||              // NOLINT
        dup2(3, 100) != 100) {
        std::perror("e2e_helper: inherited descriptors");
        return 2;
    }
    return exec_program(argv);
}

// Shows one received message per line: its bytes, line feeds as "\n".
void print_messages(int socket_fd) {
    char message[4096];
    ssize_t got;
    while ((got = recv(socket_fd, message, sizeof message, 0)) > 0) {
        std::string shown;
        for (ssize_t i = 0; i < got; ++i)
            shown += message[i] == '\n' ? std::string("\\n") : std::string(1, message[i]);
        shown += '\n';
        // Written to the end: the short-write shim may be preloaded here too.
        for (size_t done = 0; done < shown.size();) {
            ssize_t put = write(STDOUT_FILENO, shown.data() + done, shown.size() - done);
            if (put <= 0) return;
            done += static_cast<size_t>(put);
        }
    }
}

int start_on_seqpacket(char** argv) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return 2;
    if (fork() == 0) {
        close(pair[1]);
        print_messages(pair[0]);
        _exit(0);
    }
    if (dup2(pair[1], STDOUT_FILENO) < 0) return 2;
    prepare_start();
    return exec_program(argv);
}

char state_of(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = text.rfind(") ");
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Waits until `program` sleeps, blocked on the full pipe, or has ended;
// then takes out the filling and copies the rest.
void drain_after_block(pid_t program, int read_end, size_t filled) {
    for (int i = 0; i < 60000; ++i) {
        char state = state_of(program);
        if (state == 'S' || state == 'Z' || state == '?') break;
        usleep(500);
    }
    char buffer[4096];
    for (size_t skipped = 0; skipped < filled;) {
        ssize_t got = read(read_end, buffer, std::min(sizeof buffer, filled - skipped));
        if (got <= 0) return;
        skipped += static_cast<size_t>(got);
    }
    ssize_t got;
    while ((got = read(read_end, buffer, sizeof buffer)) > 0)
        if (write(STDOUT_FILENO, buffer, static_cast<size_t>(got)) < 0) return;
}

int start_on_full_pipe(char** argv) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0 || fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0) return 2;
    size_t filled = 0;
    char block[4096] = {};
    for (ssize_t put; (put = write(ends[1], block, sizeof block)) > 0;)
        filled += static_cast<size_t>(put);
    pid_t program = getpid();
    if (fork() == 0) {
        close(ends[1]);
        drain_after_block(program, ends[0], filled);
        _exit(0);
    }
    if (dup2(ends[1], STDOUT_FILENO) < 0) return 2;
    prepare_start();
    return exec_program(argv);
}

[[noreturn]] void busy_undumpable(const char* name) {
    prctl(PR_SET_NAME, name, 0, 0, 0);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    for (volatile unsigned spin = 0;; spin = spin + 1) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* slash = std::strrchr(argv[0], '/');
    std::string self = slash ? slash + 1 : argv[0];
    if (self == "bash") return record(argc, argv);
    if (argc == 3 && std::string(argv[1]) == "busy-undumpable") busy_undumpable(argv[2]);
    if (argc >= 3) {
        std::string role = argv[1];
        if (role == "start") return start(argv + 2);
        if (role == "start-inheriting") return start_inheriting(argv + 2);
        if (role == "start-on-seqpacket") return start_on_seqpacket(argv + 2);
        if (role == "start-on-full-pipe") return start_on_full_pipe(argv + 2);
    }
    std::fprintf(stderr,
                 "usage: e2e_helper start|start-inheriting|start-on-seqpacket|start-on-full-pipe "
                 "PROGRAM [ARGS...]  (or run as \"bash\")\n");
    return 2;
}
