#include "main/startup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "platform/open_retrying.h"
#include "platform/proc_stat.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace agent {

namespace {

void set_close_on_exec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) (void)fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

// Linux 5.11 and later: one call for the whole range.
bool mark_by_close_range() {
#ifdef SYS_close_range
    return syscall(SYS_close_range, first_inherited_descriptor, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
#else
    return false;
#endif
}

bool mark_by_listing(const char* fd_dir) {
    DIR* dir = opendir(fd_dir);
    if (dir == nullptr) return false;
    int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        auto fd = pid_from_dir_name(entry->d_name);  // the same rule: digits, no sign
        if (fd && *fd >= first_inherited_descriptor && *fd != own) set_close_on_exec(*fd);
    }
    closedir(dir);
    return true;
}

void mark_by_probing() {
    rlimit limit{};
    rlim_t last = 65536;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        last = std::min(last, limit.rlim_cur);
    for (rlim_t fd = first_inherited_descriptor; fd < last; ++fd)
        set_close_on_exec(static_cast<int>(fd));
}

void ensure_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is `fd` itself, since the ones below it
        // are open by now. No close-on-exec: it stands in for a standard
        // descriptor and is meant to reach the shell.
        int opened = open_retrying("/dev/null", O_RDWR);
        if (opened < 0 || opened == fd) continue;
        dup2(opened, fd);
        close(opened);
    }
}

void keep_inherited_descriptors_from_launches() {
    if (mark_by_close_range()) return;
    if (mark_by_listing("/proc/self/fd")) return;
    mark_by_probing();
}

void ignore_broken_pipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace agent
