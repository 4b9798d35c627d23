#include "platform/process-self.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace platform {

sigset_t terminationSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction action {};
        if (::sigaction(signal, nullptr, &action) != 0 || action.sa_handler != SIG_IGN)
            sigaddset(&set, signal);
    }
    return set;
}

void holdTerminationSignals()
{
    const sigset_t set = terminationSignalSet();
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
        throw std::system_error(rc, std::generic_category(), "pthread_sigmask");
}

void setCurrentThreadName(const char* name)
{
    char shortName[16] = {};
    std::string(name).copy(shortName, sizeof shortName - 1);
    ::pthread_setname_np(::pthread_self(), shortName);
}

void ignoreSigpipe()
{
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

bool avoidSessionBusAutolaunch()
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address)
        return false;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        struct stat bus {};
        if (::stat((std::string(runtime) + "/bus").c_str(), &bus) == 0 && S_ISSOCK(bus.st_mode))
            return false;
    }
    // A transport that no D-Bus library knows: connecting fails with an error, not a spawn.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    return true;
}

bool exitWithParent(int signal)
{
    const pid_t parent = ::getppid();
    if (::prctl(PR_SET_PDEATHSIG, signal) != 0)
        return false;
    // A parent that died before prctl leaves us re-parented: the signal will not come.
    return ::getppid() == parent;
}

TerminationSignals::TerminationSignals(std::function<void(int)> handler, int graceMs)
    : m_handler(std::move(handler)), m_graceMs(graceMs)
{
    holdTerminationSignals();
    const sigset_t set = terminationSignalSet();
    m_signalFd = ::signalfd(-1, &set, SFD_CLOEXEC);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (m_signalFd < 0 || m_wakeFd < 0) {
        const int err = errno;
        if (m_signalFd >= 0)
            ::close(m_signalFd);
        if (m_wakeFd >= 0)
            ::close(m_wakeFd);
        throw std::system_error(err, std::generic_category(), "signalfd");
    }
    m_thread = std::thread([this] { run(); });
}

TerminationSignals::~TerminationSignals()
{
    const uint64_t one = 1;
    (void)!::write(m_wakeFd, &one, sizeof one);
    m_thread.join();
    ::close(m_signalFd);
    ::close(m_wakeFd);
    // A signal that came during the last steps of shutdown now takes its default course.
    const sigset_t set = terminationSignalSet();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void TerminationSignals::run()
{
    setCurrentThreadName("term-signals");
    int received = 0;
    for (;;) {
        pollfd fds[2] = {{m_signalFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        const int n = ::poll(fds, 2, received ? m_graceMs : -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        if (n == 0)
            ::_exit(128 + received);
        signalfd_siginfo info {};
        if (::read(m_signalFd, &info, sizeof info) != sizeof info)
            continue;
        if (received)
            ::_exit(128 + int(info.ssi_signo));
        received = int(info.ssi_signo);
        if (m_handler)
            m_handler(received);
    }
}

} // namespace platform
