/*
 * Turns the command line into a log level: countVerbosity parses the arguments once and counts
 * each v, and verbosityToSeverity clamps that count into the table's keys before looking it up.
 */
#include "verbosity.h"

#include <cassert>
#include <map>

#include <QCommandLineOption>
#include <QCommandLineParser>

plog::Severity verbosityToSeverity(int countV)
{
    assert(countV >= 0 && "countV >= 0");
    static const std::map<int, plog::Severity> table = {
        {0, plog::warning}, {1, plog::info}, {2, plog::debug}, {3, plog::verbose}};
    const auto largest = table.rbegin()->first;
    // Counts above the largest key fall to it, so five v options give verbose like three.
    return table.at(countV < 0 ? 0 : (countV > largest ? largest : countV));
}

int countVerbosity(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Velmor Link test tool"));
    parser.addHelpOption();
    parser.addOption(QCommandLineOption(QStringLiteral("v"),
                                        QStringLiteral("Verbosity level (v, vv, vvv). Prints out more information.")));
    // parse, not process: help and unknown options neither print nor end the program.
    (void)parser.parse(arguments);
    return int(parser.optionNames().count(QStringLiteral("v")));
}
