#include "platform/process_table.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "platform/open_retrying.h"
#include "platform/proc_stat.h"

namespace agent {

namespace {

constexpr int pid_digits = 10;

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

// Reads the whole file into `buffer` and returns its length, or -1. The
// kernel builds a stat or status text in one piece and hands all of it to a
// read with room to spare, so a read that leaves space in the buffer has
// reached the end: one open, one read, one close per file. The buffer keeps its size
// from one call to the next and grows only for a text that fills it.
ssize_t read_whole_file(int dir_fd, const char* path, std::string& buffer) {
    int fd = open_retrying(dir_fd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    size_t have = 0;
    ssize_t length = -1;
    for (;;) {
        ssize_t got = read(fd, buffer.data() + have, buffer.size() - have);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        have += static_cast<size_t>(got);
        if (have < buffer.size()) {
            length = static_cast<ssize_t>(have);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    close(fd);
    return length;
}

// "<pid>/<file>", relative to /proc: one openat, no lookup of /proc.
void write_path(char* path, std::int32_t pid, const char* file, size_t file_size) {
    char* end = std::to_chars(path, path + pid_digits, pid).ptr;
    std::memcpy(end, file, file_size);
}

// The uids of the process, from its status text, read into `buffer` (the
// stat text in it is no longer needed). Read just after its stat, so that
// both describe the same process unless its pid was reused in between.
std::optional<process_uids> read_owner(int proc_fd, char* path, std::int32_t pid,
                                       std::string& buffer) {
    write_path(path, pid, "/status", sizeof "/status");
    ssize_t length = read_whole_file(proc_fd, path, buffer);
    if (length < 0) return std::nullopt;
    return parse_status_uids(std::string_view(buffer.data(), static_cast<size_t>(length)));
}

}  // namespace

process_snapshot take_snapshot_of(const char* proc_root, owner_wanted_for owner_wanted) {
    process_snapshot snapshot;
    // Opened here rather than by opendir, so that an interrupted open is
    // repeated like every other.
    int listing_fd = open_retrying(proc_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return snapshot;
    DIR* dir = fdopendir(listing_fd);
    if (dir == nullptr) {
        close(listing_fd);
        return snapshot;
    }
    int proc_fd = dirfd(dir);

    std::string text(4096, '\0');
    char path[pid_digits + sizeof "/status"];
    for (;;) {
        errno = 0;
        dirent* entry = readdir(dir);
        if (entry == nullptr) {
            // The directory's position does not move on a failed read, so an
            // interrupted one is simply asked again.
            if (errno == EINTR) continue;
            // A listing that breaks off is a listing that can't be made.
            if (errno != 0) snapshot.clear();
            break;
        }
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
        auto pid = pid_from_dir_name(entry->d_name);
        if (!pid) continue;

        raise_open_file_limit_once();
        write_path(path, *pid, "/stat", sizeof "/stat");
        ssize_t length = read_whole_file(proc_fd, path, text);
        if (length < 0) continue;
        auto fields = parse_stat(std::string_view(text.data(), static_cast<size_t>(length)));
        if (!fields) continue;
        snapshot.push_back(process_entry{*pid, std::string(fields->name), fields->state, {}});
        if (owner_wanted != nullptr && owner_wanted(snapshot.back().name))
            snapshot.back().owner = read_owner(proc_fd, path, *pid, text);
    }
    closedir(dir);
    return snapshot;
}

process_snapshot take_snapshot(owner_wanted_for owner_wanted) {
    return take_snapshot_of("/proc", owner_wanted);
}

}  // namespace agent
