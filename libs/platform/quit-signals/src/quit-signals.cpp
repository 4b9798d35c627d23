#include "platform/quit-signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include <QSocketNotifier>

namespace platform {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Shared with the handler, which can reach nothing else.
std::atomic<int> g_writeFd{-1};
std::atomic<bool> g_requested{false};
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];

void onSignal(int signal)
{
    if (g_requested.exchange(true)) {
        // Shutdown hangs and the user insists: take the default course.
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    const int fd = g_writeFd.load();
    if (fd >= 0)
        (void)!::write(fd, &byte, 1);
    errno = savedErrno;
}

} // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent)
{
    static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free descriptor");
    if (g_writeFd.load() >= 0)
        throw std::logic_error("QuitSignals exists already");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    m_readFd = fds[0];
    g_writeFd.store(fds[1]);
    g_requested.store(false);

    m_notifier = new QSocketNotifier(m_readFd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitSignals::onReadable);

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Restarted system calls: a signal must not turn into EINTR failures elsewhere.
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        ::sigaction(kSignals[i], &action, &g_previous[i]);
}

QuitSignals::~QuitSignals()
{
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        ::sigaction(kSignals[i], &g_previous[i], nullptr);
    delete m_notifier;
    ::close(g_writeFd.exchange(-1));
    ::close(m_readFd);
}

void QuitSignals::onReadable()
{
    unsigned char bytes[16];
    const ssize_t n = ::read(m_readFd, bytes, sizeof bytes);
    if (n > 0)
        emit quitRequested(bytes[n - 1]);
}

} // namespace platform
