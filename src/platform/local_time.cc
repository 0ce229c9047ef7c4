#include "platform/local_time.h"

#include <time.h>

namespace agent {

std::optional<time_of_day> read_local_time_of_day() {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return std::nullopt;
    std::tm local{};
    if (localtime_r(&now.tv_sec, &local) == nullptr) return std::nullopt;
    return time_of_day_from(local, now.tv_nsec);
}

}  // namespace agent
