#include "controller-impl.h"
#include "controller.h"
#include "plog/Log.h"

// Stream commands and stream settings: not served yet.

void Controller::handle_getSwVersion(CSContextPtr ctx)
{
    ctx->protocol()->answerError(QStringLiteral("CMD_FAIL"), QString());
}

void Controller::handle_setStreamSettings(CSContextPtr ctx, QJsonValue params)
{
    handle_setStreamSettings(std::move(ctx), std::move(params), nullptr);
}

void Controller::handle_setStreamSettings(CSContextPtr ctx, QJsonValue, ParamsErrorsInfo* out)
{
    if (out)
        out->status = QStringLiteral("CMD_FAIL");
    else
        ctx->protocol()->answerError(QStringLiteral("CMD_FAIL"), QString());
}

void Controller::handle_streamStart1(CSContextPtr ctx)
{
    handle_streamStart1(std::move(ctx), nullptr);
}

void Controller::handle_streamStart1(CSContextPtr ctx, QString* status)
{
    if (status)
        *status = QStringLiteral("CMD_FAIL");
    else
        ctx->protocol()->answerError(QStringLiteral("CMD_FAIL"), QString());
}

void Controller::handle_streamStart2(CSContextPtr ctx, QJsonValue)
{
    ParamsErrorsInfo info;
    info.status = QStringLiteral("CMD_FAIL");
    sendError(std::move(ctx), info);
}

void Controller::handle_streamStop(CSContextPtr ctx)
{
    ctx->protocol()->answerError(QStringLiteral("CMD_FAIL"), QString());
}

void Controller::onVideoChanged() {}

void Controller::applySettings(CSContextPtr) {}
