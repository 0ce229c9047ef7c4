// Whether the unit tests run under qemu-user (a cross build's tests, which
// CMake starts through its emulator). A few things qemu can't emulate; the
// tests that depend on them skip there, and only there.
#pragma once

#include <cstdlib>
#include <cstring>

namespace agent {

inline bool under_emulator() {
    const char* value = std::getenv("QUORVELLA_TEST_EMULATOR");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace agent
