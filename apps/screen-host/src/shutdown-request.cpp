/*
 * Records only the first shutdown request and runs the attached stop function under the one mutex,
 * either at that request or at the attach that follows it.
 */
#include "shutdown-request.h"

#include <utility>

#include "plog/Log.h"

void ShutdownRequest::request(int exitCode, const std::string& why)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Later requests change nothing and are not logged.
    if (m_requested)
        return;
    m_requested = true;
    m_exitCode = exitCode;
    LOG(exitCode == 0 ? plog::info : plog::warning) << why;
    if (m_stopLoop)
        m_stopLoop();
}

void ShutdownRequest::attach(std::function<void()> stopLoop)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopLoop = std::move(stopLoop);
    if (m_requested && m_stopLoop)
        m_stopLoop();
}

int ShutdownRequest::exitCode()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_exitCode;
}
