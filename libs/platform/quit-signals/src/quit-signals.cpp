#include "platform/quit-signals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <QSocketNotifier>

#include "platform/process-self.h"

namespace platform {

namespace {

std::atomic<bool> g_exists{false};

} // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent)
{
    if (g_exists.exchange(true))
        throw std::logic_error("QuitSignals exists already");
    try {
        // Also here, for a thread that was not held from the start: the signalfd only sees
        // signals that are blocked.
        holdTerminationSignals();
        const sigset_t set = terminationSignalSet();
        m_fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        if (m_fd < 0)
            throw std::system_error(errno, std::generic_category(), "signalfd");
    } catch (...) {
        g_exists = false;
        throw;
    }
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitSignals::onReadable);
}

QuitSignals::~QuitSignals()
{
    // The signals stay held: one that comes during the rest of the shutdown is dropped
    // with the process.
    delete m_notifier;
    ::close(m_fd);
    g_exists = false;
}

void QuitSignals::onReadable()
{
    signalfd_siginfo info[8];
    ssize_t n;
    while ((n = ::read(m_fd, info, sizeof info)) > 0) {
        for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof info[0]); ++i) {
            if (m_requested)
                continue;
            m_requested = true;
            emit quitRequested(static_cast<int>(info[i].ssi_signo));
        }
    }
}

} // namespace platform
