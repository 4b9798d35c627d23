#include "platform/process-self.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace platform {

namespace {

// The parent that exitWithParent tied this process to, and the signal asked for then.
std::atomic<pid_t> g_tiedParent{0};
std::atomic<int> g_parentDeathSignal{0};

// The kernel sends the parent-death signal each time a thread that is our parent ends, and
// a parent thread that ends hands us to another thread of its process: a many-threaded
// parent's death comes as several signals, all from the parent's process.
bool fromParentDeath(const signalfd_siginfo& info)
{
    const pid_t parent = g_tiedParent.load();
    return parent > 0 && static_cast<int>(info.ssi_signo) == g_parentDeathSignal.load()
        && info.ssi_code == SI_USER && static_cast<pid_t>(info.ssi_pid) == parent;
}

} // namespace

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

namespace {

void ignoreSignal(int signal)
{
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

} // namespace

void ignoreSigpipe()
{
    ignoreSignal(SIGPIPE);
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
    g_tiedParent = parent;
    g_parentDeathSignal = signal;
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
    // A dying parent goes on sending its death signal while its threads end: it asked once
    // and was heard, and the rest must not cut the exit short.
    if (g_tiedParent.load() > 0)
        ignoreSignal(g_parentDeathSignal.load());
    // Any other signal that came during the last steps of shutdown now takes its default
    // course.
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
        // The parent's death asks once, however many signals it sends.
        if (received && fromParentDeath(info))
            continue;
        if (received)
            ::_exit(128 + int(info.ssi_signo));
        received = int(info.ssi_signo);
        if (m_handler)
            m_handler(received);
    }
}

} // namespace platform
