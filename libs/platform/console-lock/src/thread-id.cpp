/*
 * Asks the kernel for the calling thread's id through the gettid system call.
 */
#include "platform/thread-id.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

unsigned int currentThreadId()
{
    return static_cast<unsigned int>(::syscall(SYS_gettid));
}

} // namespace platform
