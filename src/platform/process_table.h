// The process table reader: a fresh snapshot of the processes in /proc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proc_stat.h"

namespace agent {

struct process_entry {
    std::int32_t pid;
    std::string name;  // kernel command name, from /proc/<pid>/stat
    char state;        // kernel state letter
    // From /proc/<pid>/status, read only for names the caller asks about;
    // empty for every other process and where the status can't be read or
    // parsed.
    std::optional<process_uids> owner;
};

// Which names the reader looks up the owner of. Most processes are not
// asked about, so their cost stays one open, one read and one close.
using owner_wanted_for = bool (*)(std::string_view name);

// One entry per process (thread group), in no particular order. Threads are
// never entries of their own.
using process_snapshot = std::vector<process_entry>;

// Reads every /proc/<pid>/stat once, and /proc/<pid>/status of the processes
// whose name `owner_wanted` accepts (none when it is null). Never fails: a
// /proc that can't be listed gives an empty snapshot, and a process whose
// stat can't be read or parsed (it has ended, access is refused, the text
// isn't UTF-8) is left out.
//
// The first stat read of the process raises the soft open-file limit to the
// hard limit, once; every player launched afterwards inherits it.
process_snapshot take_snapshot(owner_wanted_for owner_wanted = nullptr);

// Reads a snapshot from a directory laid out like /proc. take_snapshot() is
// this on "/proc"; benchmarks point it elsewhere.
process_snapshot take_snapshot_of(const char* proc_root, owner_wanted_for owner_wanted = nullptr);

}  // namespace agent
