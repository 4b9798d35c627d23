#pragma once

// velmor-link's start-up, shared by the program and the developer build that opens the
// test window instead of the hidden release window.

// Runs the program with `windowUrl` as its user interface until the event loop ends,
// and returns the exit code: the event loop's result, 0 when another instance runs,
// -1 when the window does not load, 1 on a start-up failure.
int runProgram(int argc, char* argv[], const char* windowUrl);

// The style, the window utilities and the QML types that both windows use; once, after
// the application object exists and before the QML engine does.
void prepareUserInterface();
