#include "platform/local_time.h"

#include <time.h>

namespace agent {

// On 32-bit targets the build asks for 64-bit time_t (_TIME_BITS=64): with
// 32 bits the clock can't be read after January 2038.
static_assert(sizeof(time_t) >= 8, "time_t must be 64 bits wide");

std::optional<time_of_day> local_time_of_day_at(const timespec& now) {
    if (now.tv_sec < 0) return std::nullopt;
    std::tm local{};
    if (localtime_r(&now.tv_sec, &local) == nullptr) return std::nullopt;
    return time_of_day_from(local, now.tv_nsec);
}

std::optional<time_of_day> read_local_time_of_day() {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return std::nullopt;
    return local_time_of_day_at(now);
}

}  // namespace agent
