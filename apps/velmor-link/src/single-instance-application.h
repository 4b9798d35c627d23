#pragma once

#include <memory>

#include <QApplication>
#include <QString>

class QLockFile;

// The application object of a program that runs once per user: the first instance holds
// a lock file in the user's runtime folder for its whole life; a later one finds it held
// and is told so by isRunning(). A lock left by a process that died is taken over. It is
// a QApplication because the tray icon needs widgets on Linux.
// Threads: main thread only, like every QApplication.
class SingleInstanceApplication : public QApplication {
    Q_OBJECT
public:
    SingleInstanceApplication(int& argc, char** argv, const QString& instanceName);
    ~SingleInstanceApplication() override;

    // True when another instance holds the lock.
    bool isRunning() const { return m_running; }

    // Where the lock of `instanceName` lives: $XDG_RUNTIME_DIR, or the per-user
    // temporary folder Qt picks when that is not set.
    static QString lockFilePath(const QString& instanceName);

private:
    std::unique_ptr<QLockFile> m_lock;
    bool m_running = false;
};
