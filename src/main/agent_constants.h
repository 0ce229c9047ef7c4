// The values that shape what the agent does. They are fixed on purpose:
// no option, file or environment variable changes them.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/time_of_day.h"

namespace agent {

// The nightly quiet window. Both bounds lie outside it: a cycle is quiet only
// strictly after the start and strictly before the end.
inline constexpr time_of_day quiet_window_start{0 * 3600 + 59 * 60, 0};  // 00:59:00
inline constexpr time_of_day quiet_window_end{1 * 3600 + 5 * 60, 0};     // 01:05:00

// Pause after each cycle's work, as a relative sleep.
inline constexpr std::int64_t check_pause_seconds = 120;

// Matched anywhere in a process's kernel command name, byte for byte. It is
// also the file name of the player's executable, and as long as the kernel's
// 15-byte limit on a command name.
inline constexpr std::string_view player_name_pattern = "quorvellaplayer";

// The launch: bash, found along PATH, puts the player in the background.
inline constexpr char launch_program[] = "bash";
inline constexpr char launch_shell_flag[] = "-c";
inline constexpr char launch_command[] = "/opt/QuorvellaPlayer/quorvellaplayer &";

// The status lines, the agent's whole log. Each is written whole, line feed
// included, with a single write.
inline constexpr std::string_view line_not_checking = "Not checking\n";
inline constexpr std::string_view line_player_missing = "Progress is not running\n";
inline constexpr std::string_view line_player_not_running = "Process not in running modes\n";
inline constexpr std::string_view line_player_running = "Process is running\n";
inline constexpr std::string_view line_start_process = "Start the process\n";

// Exit status when a status line can't be written.
inline constexpr int exit_status_output_failed = 101;

}  // namespace agent
