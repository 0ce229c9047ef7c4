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
//   which it resets.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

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

int start(char** argv) {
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
    execvp(argv[0], argv);
    std::perror("e2e_helper: exec");
    return 127;
}

}  // namespace

int main(int argc, char** argv) {
    const char* slash = std::strrchr(argv[0], '/');
    std::string self = slash ? slash + 1 : argv[0];
    if (self == "bash") return record(argc, argv);
    if (argc >= 3 && std::strcmp(argv[1], "start") == 0) return start(argv + 2);
    std::fprintf(stderr, "usage: e2e_helper start PROGRAM [ARGS...]  (or run as \"bash\")\n");
    return 2;
}
