#pragma once

#include <QObject>

class QSocketNotifier;

namespace platform {

// Turns SIGINT, SIGTERM and SIGHUP into the Qt signal quitRequested on the thread that
// owns this object, so that a Ctrl+C, a service manager's stop or a session's log-out ends
// the program through the event loop, in the same order as a quit from the user interface.
// The signals are held (platform::holdTerminationSignals) and read from a signalfd that a
// notifier watches; one that was ignored when the program started stays ignored. Held first in main, before any thread exists, so that every thread
// inherits the block, a signal that comes while the program is still starting waits here
// instead of killing it half-built, and is delivered as soon as the event loop runs. Child
// processes get a clean mask of their own (ChildProcess, startDetached). Only the first one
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
