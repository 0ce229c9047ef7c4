#include "main/status_line.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "main/agent_constants.h"

namespace agent {

int write_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // write(2) returns 0 only for an empty request; treat it as an I/O
        // error rather than loop on it for ever.
        if (written == 0) return EIO;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return 0;
}

void write_status_line(std::string_view line) {
    int error = write_fully(STDOUT_FILENO, line);
    if (error == 0 || error == EBADF) return;

    std::string message = "quorvellaagent: printing to standard output failed: ";
    char reason[256];
    message += strerror_r(error, reason, sizeof reason);  // the GNU form returns the text
    message += '\n';
    // Nothing more can be done if standard error fails too.
    (void)write_fully(STDERR_FILENO, message);
    std::exit(exit_status_output_failed);
}

}  // namespace agent
