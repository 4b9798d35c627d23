/*
 * Works on RLIMIT_NOFILE. One function lifts the soft limit to the hard one; the other opens and
 * closes a probe descriptor to see how close the lowest free number is to the soft limit.
 */
#include "platform/descriptor-limit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace platform {

bool raiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur == limit.rlim_max)
        return true;
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

bool descriptorsNearlyExhausted(int reserve)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return false;
    // With a limit of 256 and a reserve of 16, from is 240. A reserve at or above the limit gives
    // 0, so every probe counts as exhausted.
    const rlim_t from = limit.rlim_cur > rlim_t(reserve) ? limit.rlim_cur - rlim_t(reserve) : 0;
    // The lowest free number is the one a new descriptor gets.
    const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe < 0)
        return true;
    close(probe);
    return rlim_t(probe) >= from;
}

} // namespace platform
