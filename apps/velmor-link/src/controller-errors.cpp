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
    LOGI;
    if (const auto suffix = ctx->protocol()->warningDue("Error occured: " + info.status.toStdString())) {
        LOGW_(1) << QStringLiteral("#%1 Error occured: %2").arg(ctx->id()).arg(info.status) << *suffix;
    }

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
