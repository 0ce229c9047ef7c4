// Preloaded into the agent by the end-to-end tests: every write to standard
// output hands the kernel at most 7 bytes, the way a socket or a pipe
// interrupted mid-transfer returns a short count.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

extern "C" ssize_t write(int fd, const void* bytes, size_t count) {
    if (fd == STDOUT_FILENO) count = std::min<size_t>(count, 7);
    return syscall(SYS_write, fd, bytes, count);
}
