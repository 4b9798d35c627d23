#include "controller-impl.h"
#include "controller.h"
#include "plog/Log.h"

// Client sessions and control hand-over: not served yet.

void Controller::handle_connected(CSContextPtr) {}

void Controller::handle_disconnected(CSContextPtr) {}

void Controller::handle_overrideControl(CSContextPtr ctx)
{
    ctx->protocol()->answerError(QStringLiteral("CMD_FAIL"), QString());
}
