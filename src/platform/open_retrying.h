// Opening a file, repeated while a signal interrupts the open.
#pragma once

#include <fcntl.h>

namespace agent {

// openat(2) repeated while it fails with EINTR; returns the descriptor, or
// -1 with errno set. The caller chooses the flags, O_CLOEXEC included.
int open_retrying(int dir_fd, const char* path, int flags);

// The same relative to the working directory.
inline int open_retrying(const char* path, int flags) {
    return open_retrying(AT_FDCWD, path, flags);
}

}  // namespace agent
