/*
 * Sleeps through signals by restarting nanosleep with the unslept time it wrote back.
 */
#include "platform/pause.h"

#include <errno.h>
#include <time.h>

namespace agent {

void sleep_full(std::int64_t seconds) {
    timespec remaining{static_cast<time_t>(seconds), 0};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

}  // namespace agent
