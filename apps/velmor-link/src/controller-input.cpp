#include "controller-impl.h"
#include "controller.h"
#include "plog/Log.h"

// Input mappings and controller input: not served yet.

void Controller::handle_setUserInputMappings(CSContextPtr ctx, QJsonValue)
{
    ctx->protocol()->answerError(QStringLiteral("CMD_FAIL"), QString());
}

void Controller::onUserInput(const void*, size_t, const QHostAddress&) {}
