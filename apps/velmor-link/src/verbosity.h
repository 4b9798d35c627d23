#pragma once

#include <QStringList>

#include "plog/Severity.h"

// The command line's say in how much the program logs.

// The log severity for the number of `v` options: none warning, one info, two debug,
// three or more verbose.
plog::Severity verbosityToSeverity(int countV);

// How often `v` occurs among the options of a command line (program name first):
// "-v -v" and "-vv" count two. Unknown options and the help option change nothing and
// print nothing.
int countVerbosity(const QStringList& arguments);
