// Starts `/bin/sleep 100` as a tied child, prints the child's pid and waits to be killed.
#include <unistd.h>

#include <cstdio>

#include "platform/child-process.h"

int main()
{
    platform::ChildProcess child("/bin/sleep", {"100"});
    std::printf("%d\n", static_cast<int>(child.pid()));
    std::fflush(stdout);
    for (;;)
        pause();
}
