#include "program-start.h"

int main(int argc, char* argv[])
{
    return runProgram(argc, argv, "qrc:/main-release.qml");
}
