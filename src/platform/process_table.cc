#include "platform/process_table.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "platform/proc_stat.h"

namespace agent {

namespace {

// Done at the first stat read, never undone. A refusal is not an error: the
// agent goes on with the limit it has.
void raise_open_file_limit_once() {
    static bool raised = false;
    if (raised) return;
    raised = true;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
}

int open_retrying(int dir_fd, const char* path, int flags) {
    int fd;
    do fd = openat(dir_fd, path, flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The kernel builds a stat text in one piece and hands over all of it to a
// read with room to spare, so a read that leaves space in the buffer has
// reached the end: one open, one read, one close per process. A text that
// fills the buffer is read on until end of file.
bool read_whole_file(int dir_fd, const char* path, std::string& text) {
    int fd = open_retrying(dir_fd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    constexpr size_t first_read = 4096;
    text.clear();
    bool ok = true;
    for (;;) {
        size_t have = text.size();
        size_t room = have == 0 ? first_read : have;
        text.resize(have + room);
        ssize_t got = read(fd, text.data() + have, room);
        if (got < 0 && errno == EINTR) {
            text.resize(have);
            continue;
        }
        if (got < 0) {
            ok = false;
            break;
        }
        text.resize(have + static_cast<size_t>(got));
        if (static_cast<size_t>(got) < room) break;
    }
    close(fd);
    return ok;
}

}  // namespace

process_snapshot take_snapshot_of(const char* proc_root) {
    process_snapshot snapshot;
    int proc_fd = open_retrying(AT_FDCWD, proc_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) return snapshot;
    DIR* dir = fdopendir(proc_fd);
    if (dir == nullptr) {
        close(proc_fd);
        return snapshot;
    }

    std::string text;
    constexpr int pid_digits = 10;
    char path[pid_digits + sizeof "/stat"];
    for (;;) {
        errno = 0;
        dirent* entry = readdir(dir);
        if (entry == nullptr) {
            // A listing that breaks off is a listing that can't be made.
            if (errno != 0) snapshot.clear();
            break;
        }
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
        auto pid = pid_from_dir_name(entry->d_name);
        if (!pid) continue;

        raise_open_file_limit_once();
        // "<pid>/stat", relative to /proc: one openat, no lookup of /proc.
        char* end = std::to_chars(path, path + pid_digits, *pid).ptr;
        std::memcpy(end, "/stat", sizeof "/stat");
        if (!read_whole_file(proc_fd, path, text)) continue;
        if (auto fields = parse_stat(text))
            snapshot.push_back(process_entry{*pid, std::string(fields->name), fields->state});
    }
    closedir(dir);
    return snapshot;
}

process_snapshot take_snapshot() { return take_snapshot_of("/proc"); }

}  // namespace agent
