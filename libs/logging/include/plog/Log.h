#pragma once

#include "plog/Init.h"
#include "plog/Logger.h"
#include "plog/Record.h"

// The check comes first: a record of a missing logger or a filtered severity is never
// built, so it costs nothing and does not move the log clock.
#define IF_PLOG_(instanceId, severity) \
    if (!plog::get<instanceId>() || !plog::get<instanceId>()->checkSeverity(severity)) { \
        ; \
    } else

#define PLOG_(instanceId, severity) \
    IF_PLOG_(instanceId, severity) \
    (*plog::get<instanceId>()) += \
        plog::Record(severity, __PRETTY_FUNCTION__, __LINE__, __FILE__, nullptr, instanceId).ref()

#define LOG_(instanceId, severity) PLOG_(instanceId, severity)
#define LOGV_(instanceId) PLOG_(instanceId, plog::verbose)
#define LOGD_(instanceId) PLOG_(instanceId, plog::debug)
#define LOGI_(instanceId) PLOG_(instanceId, plog::info)
#define LOGW_(instanceId) PLOG_(instanceId, plog::warning)
#define LOGE_(instanceId) PLOG_(instanceId, plog::error)
#define LOGF_(instanceId) PLOG_(instanceId, plog::fatal)

#define LOG(severity) LOG_(0, severity)
#define LOGV LOGV_(0)
#define LOGD LOGD_(0)
#define LOGI LOGI_(0)
#define LOGW LOGW_(0)
#define LOGE LOGE_(0)
#define LOGF LOGF_(0)

#define IF_LOG_(instanceId, severity) IF_PLOG_(instanceId, severity)
#define IF_LOG(severity) IF_LOG_(0, severity)
