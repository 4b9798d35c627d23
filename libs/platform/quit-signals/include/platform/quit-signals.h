#pragma once

#include <QObject>

class QSocketNotifier;

namespace platform {

// Turns SIGINT, SIGTERM and SIGHUP into the Qt signal quitRequested on the thread that
// owns this object, so that a Ctrl+C or a session's log-out ends the program through
// the event loop, in the same order as a quit from the user interface. The handler
// only writes one byte into a pipe; a notifier on the pipe's other end emits the
// signal. The first signal asks for the quit; a further one, while the program is
// still shutting down, ends the process at once the default way.
// Threads: the signal handler runs on any thread and touches only the pipe and an
// atomic flag; everything else belongs to the thread that created the object.
// One object at a time per process; the previous handlers come back when it goes.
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

    int m_readFd = -1;
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace platform
