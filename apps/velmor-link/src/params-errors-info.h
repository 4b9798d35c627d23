#pragma once

#include <QList>
#include <QMultiMap>
#include <QString>

// Everything wrong with one command's request, answered at once by Controller::sendError.
// A command that fails for another reason sets only `status` ("SS_ER", "CMD_FAIL").
struct ParamsErrorsInfo {
    // The error status to answer; empty while none is set.
    QString status;
    // Validation code to parameter name or path. A new name goes before the earlier names of
    // its code, which gives the answer's order: ascending code, newest first.
    QMultiMap<int, QString> wrongParams;
    // In the order found.
    QList<QString> unknownParams;
    QList<QString> messages;

    bool hasErrors() const;
};
