#include <QtQuickTest>

// Runs the QML test files given with -input against the program's own resources.
QUICK_TEST_MAIN(velmor_link_qml)
