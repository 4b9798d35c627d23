#pragma once

#include <functional>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QThread>

// Event-loop helpers for tests that drive Qt sockets and timers without QtTest.
namespace QtTestLoop {

// The one application object of a test program, created on first use.
inline QCoreApplication& app()
{
    static int argc = 1;
    static char name[] = "velmor-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

// Runs the event loop (deferred deletes included) until done() or the time-out; false
// on time-out.
inline bool waitFor(const std::function<bool()>& done, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(1);
    }
    return true;
}

// Runs the event loop for a while.
inline void settle(int ms)
{
    waitFor([] { return false; }, ms);
}

} // namespace QtTestLoop
