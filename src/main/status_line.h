// Writing status lines to standard output, and what a failed write means.
#pragma once

#include <string_view>

namespace agent {

// Hands all of `bytes` to write(2) on `fd`, completing partial writes and
// repeating interrupted ones. Returns 0, or the errno of the write that failed.
int write_fully(int fd, std::string_view bytes);

// Writes one status line (text and line feed) to descriptor 1 at once; no
// buffer holds it back. A closed descriptor 1 (EBADF) drops the line
// silently. Any other failure writes one message to standard error and ends
// the agent with exit status 101.
void write_status_line(std::string_view line);

}  // namespace agent
