/*
 * Builds the full path of a log file under the writable application-local data folder and creates
 * that folder. A given folderName replaces the application's own last folder, or is appended when
 * there is no application name. createLogFolder returns the filesystem error rather than throwing.
 */
#include "log-path.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include <QCoreApplication>
#include <QStandardPaths>

std::string getLogPath(const char* folderName, const char* fileName)
{
    if (!fileName || !*fileName)
        throw std::runtime_error("Log name not provided!");

    const QString appName = QCoreApplication::instance() ? QCoreApplication::applicationName() : QString();
    // Throws when there is neither an application name nor a folder name, or when the folder name
    // is empty.
    if ((appName.isEmpty() && !folderName) || (folderName && !*folderName))
        throw std::runtime_error("Can't get logs dir, no app name provided!");

    QString dir = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (!appName.isEmpty() && folderName) {
        // The location ends in the application's own folder: swap it for ours.
        dir.chop(appName.size());
        dir += QString::fromUtf8(folderName);
    } else if (folderName) {
        dir += "/" + QString::fromUtf8(folderName);
    }

    if (const std::error_code error = createLogFolder(dir.toStdString())) {
        // Only the first failure in the process is printed; the path is returned anyway.
        static std::atomic<bool> reported{false};
        if (!reported.exchange(true)) {
            std::fprintf(stderr, "velmor: can't create the log folder %s: %s\n", dir.toUtf8().constData(),
                         error.message().c_str());
        }
    }
    return (dir + "/" + QString::fromUtf8(fileName)).toUtf8().toStdString();
}

std::error_code createLogFolder(const std::string& folder)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    return error;
}
