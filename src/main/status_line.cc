#include "main/status_line.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "main/agent_constants.h"

namespace agent {

namespace {

// Blocks until `fd` can take more, or reports why it never will. Any event,
// an error or a hang-up included, lets the next write tell what it means.
int wait_until_writable(int fd) {
    pollfd watched{fd, POLLOUT, 0};
    while (poll(&watched, 1, -1) < 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace

int write_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            // Someone set O_NONBLOCK on a shared pipe or socket: full means
            // "not yet". The whole rest goes to the next write, so a line
            // that fits stays one write.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (int error = wait_until_writable(fd)) return error;
                continue;
            }
            return errno;
        }
        // write(2) returns 0 only for an empty request; treat it as an I/O
        // error rather than loop on it for ever.
        if (written == 0) return EIO;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return 0;
}

std::string output_failure_message(int error) {
    char buffer[256] = {};
    const char* reason = strerror_r_text(strerror_r(error, buffer, sizeof buffer), buffer);
    std::string message = "quorvellaagent: printing to standard output failed: ";
    message += reason != nullptr ? reason : "Unknown error " + std::to_string(error);
    message += '\n';
    return message;
}

void write_status_line(std::string_view line) {
    int error = write_fully(STDOUT_FILENO, line);
    if (error == 0 || error == EBADF) return;
    // Nothing more can be done if standard error fails too.
    (void)write_fully(STDERR_FILENO, output_failure_message(error));
    std::exit(exit_status_output_failed);
}

}  // namespace agent
