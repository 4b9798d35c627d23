#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include "controller-impl.h"
#include "controller.h"
#include "params-errors-info.h"
#include "plog/Log.h"

bool ParamsErrorsInfo::hasErrors() const
{
    return !status.isEmpty() || !wrongParams.isEmpty() || !unknownParams.isEmpty() || !messages.isEmpty();
}

void Controller::addWrongParam(ParamsErrorsInfo& info, const QString& key, int code)
{
    if (code != 0 && !info.wrongParams.contains(code, key))
        info.wrongParams.insert(code, key);
}

void Controller::sendError(CSContextPtr ctx, const ParamsErrorsInfo& info)
{
    // An entry record per error answer, which a peer can ask for at will: it is counted
    // against the peer's host like every such line, and its message is only the note of
    // the ones left out.
    if (const auto entry = ctx->protocol()->appLine(plog::info, "Controller::sendError")) {
        LOGI << entry->tail;
    }
    LOGW_PEER(ctx->protocol(), "Error occured: " + info.status.toStdString());

    QStringList messages = info.messages;
    if (!info.wrongParams.isEmpty() || !info.unknownParams.isEmpty())
        messages.prepend(QStringLiteral("Wrong parameters"));

    // Always an object, possibly empty: the device tells these answers apart by "details".
    QJsonObject details;
    if (!info.unknownParams.isEmpty())
        details.insert(QStringLiteral("unknown-params"), QJsonArray::fromStringList(info.unknownParams));
    if (!info.wrongParams.isEmpty()) {
        QJsonArray names;
        for (auto it = info.wrongParams.cbegin(); it != info.wrongParams.cend(); ++it)
            names.append(it.value());
        details.insert(QStringLiteral("wrong-params"), names);
    }
    ctx->protocol()->answerError(info.status, messages.join(QStringLiteral("; ")), details);
}
