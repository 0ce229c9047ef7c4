// Writing status lines to standard output, and what a failed write means.
#pragma once

#include <string>
#include <string_view>

namespace agent {

// Hands all of `bytes` to write(2) on `fd`, completing partial writes and
// repeating interrupted ones. On a non-blocking descriptor that is full it
// waits with poll until it can take more. Returns 0, or the errno of the
// write that failed.
int write_fully(int fd, std::string_view bytes);

// Writes one status line (text and line feed) to descriptor 1 at once; no
// buffer holds it back. A closed descriptor 1 (EBADF) drops the line
// silently. Any other failure writes one message to standard error and ends
// the agent with exit status 101.
void write_status_line(std::string_view line);

// The message written to standard error before exit status 101, line feed
// included: "quorvellaagent: printing to standard output failed: <reason>".
std::string output_failure_message(int error);

// The reason text from strerror_r, whichever of its two forms the C library
// declares: the GNU form returns the text (not always in `buffer`), the
// XSI form (musl; glibc without _GNU_SOURCE) returns 0 and fills `buffer`.
// Nothing when the XSI form failed.
inline const char* strerror_r_text(const char* returned, const char* /*buffer*/) {
    return returned;
}
inline const char* strerror_r_text(int returned, const char* buffer) {
    return returned == 0 ? buffer : nullptr;
}

}  // namespace agent
