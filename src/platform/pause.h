// A relative sleep that always lasts its full length.
#pragma once

#include <cstdint>

namespace agent {

// Sleeps `seconds` with nanosleep. A signal that interrupts the sleep does
// not shorten it: the sleep goes on for the time that remains. Being
// relative, it ignores changes to the wall clock.
void sleep_full(std::int64_t seconds);

}  // namespace agent
