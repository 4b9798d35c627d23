#include "program-start.h"

#include <exception>
#include <memory>

#include <QDateTime>
#include <QDir>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QSystemTrayIcon>
#include <QUrl>

#include "bound-property.h"
#include "controller.h"
#include "custom-double-validator.h"
#include "custom-int-validator.h"
#include "init-com.h"
#include "log-path.h"
#include "logs-model.h"
#include "multi-binding.h"
#include "platform/child-process.h"
#include "platform/process-self.h"
#include "platform/quit-signals.h"
#include "plog/Appenders/ConsoleAppender.h"
#include "plog/Appenders/LambdaAppender.h"
#include "plog/Appenders/RollingFileAppender.h"
#include "plog/Formatters/TxtFormatter2.h"
#include "plog/Init.h"
#include "plog/Log.h"
#include "qml-utils.h"
#include "single-instance-application.h"
#include "util-ex.h"
#include "verbosity.h"

namespace {

// main holds these until it returns; the loggers hold them until the process ends.
struct LogAppenders {
    std::shared_ptr<plog::ColorConsoleAppender<plog::TxtFormatter2>> console;
    std::shared_ptr<plog::RollingFileAppender<plog::TxtFormatter2>> file;
    std::shared_ptr<plog::LambdaAppender> lambda;
};

// Console and file on logger 0; loggers 1 to 3 pass their records on to it. The console
// lock is shared with screen-host, so the lines of the two programs never mix.
LogAppenders setUpLogging(plog::Severity severity)
{
    LogAppenders appenders;
    appenders.console = std::make_shared<plog::ColorConsoleAppender<plog::TxtFormatter2>>();
    auto& logger0 = plog::init<0>(severity, appenders.console);
    appenders.file = std::make_shared<plog::RollingFileAppender<plog::TxtFormatter2>>(
        getLogPath("VelmorLink", "velmor-log.txt"), 0, 0);
    logger0.addAppender(appenders.file);
    appenders.lambda = std::make_shared<plog::LambdaAppender>();
    plog::init<1>(severity, appenders.lambda).addAppender(&logger0);
    plog::init<2>(severity).addAppender(&logger0);
    plog::init<3>(severity).addAppender(&logger0);
    appenders.console->setLock(UtilEx::namedMutexLock("velmor-link-mx"));
    return appenders;
}

} // namespace

void prepareUserInterface()
{
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QmlUtils::instance();
    QmlUtils::registerQmlType("QmlUtils");
    MultiBinding::registerQmlType("UiControls");
    BoundProperty::registerQmlType("UiControls");
    CustomIntValidator::registerQmlType("UiControls");
    CustomDoubleValidator::registerQmlType("UiControls");
    Controller::registerQmlType("Velmor");
    LogsModel::registerQmlType("Velmor");
}

namespace {

// From the application object to the end of the event loop.
int runApplication(int argc, char* argv[], const char* windowUrl)
{
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    SingleInstanceApplication app(argc, argv, QStringLiteral("velmor-link"));
    QApplication::setOrganizationName(QStringLiteral("Velmor Inc"));
    QApplication::setOrganizationDomain(QStringLiteral("Velmor"));
    if (app.isRunning()) {
        qDebug("Another instance already running. Exiting...");
        return 0;
    }

    // A Ctrl+C or a session's log-out ends the program as the tray's Exit does: services
    // stopped, screen-host told to exit, its shared memory gone.
    platform::QuitSignals quitSignals;
    QObject::connect(&quitSignals, &platform::QuitSignals::quitRequested, &app, [](int signal) {
        LOGI << "Quitting on signal " << signal;
        QCoreApplication::exit(0);
    });

    prepareUserInterface();

    auto url = std::make_unique<QUrl>(QString::fromLatin1(windowUrl));
    auto engine = std::make_unique<QQmlApplicationEngine>();
    QObject::connect(
        engine.get(), &QQmlApplicationEngine::objectCreated, &app,
        [expected = *url](QObject* object, const QUrl& objectUrl) {
            if (!object && objectUrl == expected)
                QCoreApplication::exit(-1);
        },
        Qt::QueuedConnection);
    engine->load(*url);

    const auto roots = engine->rootObjects();
    if (roots.isEmpty() || !roots.first()) {
        LOGF << "The user interface did not load: " << url->toString();
        return -1;
    }
    auto* controller = roots.first()->findChild<Controller*>(QStringLiteral("Controller"));
    if (!controller) {
        LOGF << "The user interface has no Controller";
        return 1;
    }
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        LOGW << "No system tray here: the program runs without its tray icon (end it with SIGTERM)";
    }

    controller->setUseTcpStream(true);
    controller->setUseWebSocket(true);
    controller->setBeaconEnabled(true);
    controller->setServerEnabled(true);

    const int result = QApplication::exec();
    // The engine takes the Controller and every service with it, before the application
    // object goes.
    url.reset();
    engine.reset();
    return result;
}

} // namespace

int runProgram(int argc, char* argv[], const char* windowUrl)
{
    // Relative paths (screen-host) resolve against the program's folder, wherever it was
    // started from and whatever argv[0] says.
    const QString programDir = QString::fromStdString(platform::executableDir());
    const bool inProgramDir = QDir::setCurrent(programDir);

    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const plog::Severity severity = verbosityToSeverity(countVerbosity(arguments));
    const LogAppenders appenders = setUpLogging(severity);

    LOGF << "App started:      " << QDateTime::currentDateTime().toString(Qt::TextDate);
    LOGF << "App started, UTC: " << QDateTime::currentDateTimeUtc().toString(Qt::TextDate);
    if (!inProgramDir) {
        LOGW << "Can't change to the program's folder " << programDir;
    }

    try {
        platform::ignoreSigpipe();
        const std::shared_ptr<void> comGuard = initCom();
        return runApplication(argc, argv, windowUrl);
    } catch (const std::exception& e) {
        LOGF << "Exception caught: " << e.what();
    } catch (...) {
        LOGF << "Unknown exception caught";
    }
    return 1;
}
