// What the process sets up once, before its first cycle.
#pragma once

namespace agent {

// Opens /dev/null (read and write) in place of each of descriptors 0, 1 and
// 2 that is closed, so that a later open never lands on one of them and the
// shell always receives three standard descriptors. A descriptor that can't
// be reopened is left closed: the agent still runs, a status line on a
// closed descriptor 1 is dropped, and the next launch finds another
// descriptor there.
void ensure_standard_descriptors();

// Marks every descriptor above 2 that the agent inherited close-on-exec, so
// that a launched shell, and every player after it, receives 0, 1 and 2 only
// (a process manager's socket or a shell's `7>file` must not live on in the
// players). The agent itself keeps them open. Falls back from close_range to
// the listing in /proc/self/fd, and without /proc to probing each number.
void keep_inherited_descriptors_from_launches();

// Its three ways, each marking every descriptor from 3 up:
inline constexpr int first_inherited_descriptor = 3;
// close_range(2) with CLOSE_RANGE_CLOEXEC; false where the kernel lacks it.
bool mark_by_close_range();
// Each descriptor that `fd_dir` (/proc/self/fd) lists; false if it can't be
// opened.
bool mark_by_listing(const char* fd_dir);
// Each number below the soft open-file limit (at most 65,536).
void mark_by_probing();

// A write to a pipe without a reader must fail with EPIPE, which ends the
// agent with its own message, rather than kill it silently.
void ignore_broken_pipe();

}  // namespace agent
