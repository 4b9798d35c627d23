#include "program-start.h"

#include "platform/process-self.h"

// The program proper, which velmor-link becomes once it holds the termination signals.
int main(int argc, char* argv[])
{
    // Named as the program the user started, for ps, top and pgrep.
    platform::setCurrentThreadName("velmor-link");
    return runProgram(argc, argv, "qrc:/main-release.qml");
}
