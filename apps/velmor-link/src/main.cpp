// velmor-link's first stage. The program proper pulls in a few hundred libraries, and the
// dynamic loader takes a few hundred milliseconds over them (seconds on a busy machine)
// before any code of ours runs: a termination signal in that time would end it by the
// default action. This stage loads no more than the C and C++ run-times, holds the
// termination signals at once and becomes the program proper; the signals stay held and
// pending across the exec, so its start-up takes each of them in order. One that its
// starter set to be ignored (nohup, a background job of a script) is left alone: it stays
// ignored here and, as the exec keeps that action, in the program proper.
#include <cstdio>
#include <system_error>

#include "platform/launch.h"
#include "platform/process-self.h"

int main(int /*argc*/, char* argv[])
{
    try {
        platform::holdTerminationSignals();
        platform::execBeside(VELMOR_PROGRAM_PROPER, argv);
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "velmor-link: %s\n", e.what());
    }
    return 1;
}
