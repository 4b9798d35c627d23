#include "single-instance-application.h"

#include <QDir>
#include <QLockFile>
#include <QStandardPaths>
#include <QtGlobal>

SingleInstanceApplication::SingleInstanceApplication(int& argc, char** argv, const QString& instanceName)
    : QApplication(argc, argv), m_lock(std::make_unique<QLockFile>(lockFilePath(instanceName)))
{
    // Only a dead holder makes a lock stale: an instance that runs for weeks keeps it.
    m_lock->setStaleLockTime(0);
    if (m_lock->tryLock(0))
        return;
    if (m_lock->error() == QLockFile::LockFailedError) {
        m_running = true;
        return;
    }
    // Without a usable runtime folder there is no telling; running twice beats not at all.
    qWarning("Can't take the single-instance lock %s (error %d); starting anyway",
             qPrintable(QDir::toNativeSeparators(lockFilePath(instanceName))), int(m_lock->error()));
}

SingleInstanceApplication::~SingleInstanceApplication() = default;

QString SingleInstanceApplication::lockFilePath(const QString& instanceName)
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return folder + QLatin1Char('/') + instanceName + QStringLiteral(".lock");
}
