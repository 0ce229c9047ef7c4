// Reading the kernel's text about a process: the name of a /proc entry, the
// content of /proc/<pid>/stat and the owner line of /proc/<pid>/status. Pure:
// works on bytes already read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace agent {

// The process id that a /proc directory name stands for: decimal digits only,
// a value from 1 to INT32_MAX. Anything else (self, sys, 0, a sign, an
// overflow) is no process.
std::optional<std::int32_t> pid_from_dir_name(std::string_view name);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

struct stat_fields {
    std::string_view name;  // points into the text given to parse_stat
    char state;
};

// Splits a stat text into the command name and the state letter.
//
// The name lies between the first space and the last ")", with one leading
// "(" removed: the kernel writes "(comm)" and comm may itself hold spaces and
// parentheses, so only the last ")" can be trusted to close it. The state is
// the first character of the first whitespace-separated field after that ")".
//
// Rejected (nothing returned): invalid UTF-8, no space, no ")" after the
// first space, or nothing but whitespace after the ")". A text that has the
// state but fewer of the later fields than the kernel writes is accepted:
// nothing beyond the state is used.
std::optional<stat_fields> parse_stat(std::string_view text);

struct process_uids {
    std::uint32_t real;
    std::uint32_t effective;
};

// The real and effective user ids from a status text. The kernel writes one
// line "Uid:\t<real>\t<effective>\t<saved>\t<filesystem>\n"; it is taken
// only in exactly that shape, at the start of a line, four decimal values
// that fit 32 bits, written without leading zeros, and nothing else on it.
// Rejected (nothing returned): no such line, a second line that starts with
// "Uid:", or a line of any other shape. The owner of the files under
// /proc/<pid> (stat, status) is no stand-in for this: a process that makes
// itself non-dumpable shows them owned by root.
std::optional<process_uids> parse_status_uids(std::string_view text);

}  // namespace agent
