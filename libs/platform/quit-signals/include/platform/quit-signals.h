#pragma once

#include <QObject>

class QSocketNotifier;

namespace platform {

// Holds SIGINT, SIGTERM and SIGHUP back in the calling thread: they stay pending instead of
// ending the process. Called first in main, before any thread exists, every thread inherits
// the block, so a signal that comes while the program is still starting waits for
// QuitSignals instead of killing it half-built. Child processes get a clean mask of their
// own (ChildProcess, startDetached).
void holdQuitSignals();

// Turns SIGINT, SIGTERM and SIGHUP into the Qt signal quitRequested on the thread that
// owns this object, so that a Ctrl+C, a service manager's stop or a session's log-out ends
// the program through the event loop, in the same order as a quit from the user interface.
// The signals are held (holdQuitSignals) and read from a signalfd that a notifier watches:
// one held since start-up is delivered as soon as the event loop runs. Only the first one
// asks for the quit; later ones (a second Ctrl+C, a stop sent twice) are taken and
// dropped, so they cannot cut the orderly shutdown short. A shutdown that hangs is
// SIGKILL's business.
// Threads: everything belongs to the thread that created the object; no signal handler
// runs anywhere.
// One object at a time per process.
class QuitSignals : public QObject {
    Q_OBJECT
public:
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

signals:
    void quitRequested(int signal);

private:
    void onReadable();

    int m_fd = -1;
    bool m_requested = false;
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace platform
