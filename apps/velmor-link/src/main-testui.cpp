#include "program-start.h"

// The developer's view of the program: the same start-up, with the test window that
// shows and edits every setting.
int main(int argc, char* argv[])
{
    return runProgram(argc, argv, "qrc:/main.qml");
}
