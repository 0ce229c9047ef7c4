// The process table reader: a fresh snapshot of the processes in /proc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

struct process_entry {
    std::int32_t pid;
    std::string name;  // kernel command name, from /proc/<pid>/stat
    char state;        // kernel state letter
};

// One entry per process (thread group), in no particular order. Threads are
// never entries of their own.
using process_snapshot = std::vector<process_entry>;

// Reads every /proc/<pid>/stat once. Never fails: a /proc that can't be
// listed gives an empty snapshot, and a process whose stat can't be read or
// parsed (it has ended, access is refused, the text isn't UTF-8) is left out.
//
// The first stat read of the process raises the soft open-file limit to the
// hard limit, once; every player launched afterwards inherits it.
process_snapshot take_snapshot();

// Reads a snapshot from a directory laid out like /proc. take_snapshot() is
// this on "/proc"; benchmarks point it elsewhere.
process_snapshot take_snapshot_of(const char* proc_root);

}  // namespace agent
