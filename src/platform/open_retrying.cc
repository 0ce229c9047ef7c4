#include "platform/open_retrying.h"

#include <errno.h>

namespace agent {

int open_retrying(int dir_fd, const char* path, int flags) {
    int fd;
    do fd = openat(dir_fd, path, flags);  // NOLINT(android-cloexec-openat): the caller's flags
    while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace agent
