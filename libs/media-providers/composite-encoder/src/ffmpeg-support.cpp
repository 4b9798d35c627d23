#include <cstdio>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "plog/Log.h"

#include "ffmpeg-guards.h"

namespace ffmpeg {

std::string errorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return std::string(text) + " (" + std::to_string(code) + ")";
}

namespace {

// FFmpeg's levels speak to whoever debugs FFmpeg: a warning is something the library
// handled itself, an error one call that failed, which our own code reports with what it
// means for the stream. So each is written a step lower than FFmpeg names it, and only a
// fatal error reaches the user's default log as one.
plog::Severity severityOf(int level)
{
    if (level <= AV_LOG_FATAL)
        return plog::error;
    if (level <= AV_LOG_ERROR)
        return plog::warning;
    if (level <= AV_LOG_WARNING)
        return plog::info;
    if (level <= AV_LOG_INFO)
        return plog::debug;
    return plog::verbose;
}

constexpr size_t maxLineLength = 4096;

// FFmpeg hands over lines in pieces (av_dump_format writes one line in several calls),
// from any of its threads, so each thread assembles its own line.
void logCallback(void* object, int level, const char* format, va_list args)
{
    if (level > AV_LOG_DEBUG)
        return;
    const plog::Severity severity = severityOf(level);
    auto* logger = plog::get<2>();
    if (!logger || !logger->checkSeverity(severity))
        return;

    thread_local std::string pending;
    thread_local int printPrefix = 1;
    char piece[1024];
    av_log_format_line2(object, level, format, args, piece, sizeof(piece), &printPrefix);
    pending += piece;
    const bool lineEnded = !pending.empty() && pending.back() == '\n';
    if (!lineEnded && pending.size() < maxLineLength)
        return;
    if (lineEnded)
        pending.pop_back();
    LOG_(2, severity) << "FFmpeg: " << pending;
    pending.clear();
}

} // namespace

void routeLogToEncoderLogger()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(logCallback); });
}

} // namespace ffmpeg
