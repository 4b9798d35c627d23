#include "program-start.h"

#include <exception>
#include <memory>

#include <QDateTime>
#include <QDir>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSGRendererInterface>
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
#include "platform/descriptor-limit.h"
#include "platform/memory.h"
#include "platform/process-self.h"
#include "platform/quit-signals.h"
#include "platform/x11-capture.h"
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

// Qt's X11 platform aborts the process when it finds no display; say it in words instead.
// Another platform (QT_QPA_PLATFORM, -platform) is the user's business.
bool usesX11WithoutDisplay(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "-platform") == 0 || qstrcmp(argv[i], "--platform") == 0)
            return false;
    }
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty() && !platform.startsWith("xcb"))
        return false;
    try {
        platform::x11::Connection probe;
        return false;
    } catch (const std::exception&) {
        return true;
    }
}

// The program's only window stays hidden (and the test window is a plain form), so an
// OpenGL scene graph would only cost memory and threads: on a machine without GPU drivers
// a software GL rasteriser alone takes about 60 MB. A user who asks for a backend or a GL
// integration gets it.
void preferSoftwareSceneGraph()
{
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") && qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION"))
        QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
}

QtMessageHandler g_qtMessages = nullptr;

// Qt's tray item shows the icon first and hands it its picture a moment later, in the same
// step of the window's creation, and warns at every start about a picture that is on its
// way. That one line is dropped; everything else goes on as before.
void dropTrayIconOrderWarning(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtWarningMsg && message == QLatin1String("QSystemTrayIcon::setVisible: No Icon set"))
        return;
    if (g_qtMessages)
        g_qtMessages(type, context, message);
}

// From the application object to the end of the event loop.
int runApplication(int argc, char* argv[], const char* windowUrl)
{
    if (usesX11WithoutDisplay(argc, argv)) {
        const QByteArray display = qgetenv("DISPLAY");
        LOGF << "No X display found (" << (display.isEmpty() ? QByteArray("DISPLAY is not set") : "DISPLAY=" + display)
             << "): velmor-link needs an X11 session; scripts/run starts one where there is none";
        return 1;
    }
    preferSoftwareSceneGraph();
    if (platform::avoidSessionBusAutolaunch()) {
        LOGI << "No D-Bus session bus found: the program goes on without one";
    }
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    SingleInstanceApplication app(argc, argv, QStringLiteral("velmor-link"));
    QApplication::setOrganizationName(QStringLiteral("Velmor Inc"));
    QApplication::setOrganizationDomain(QStringLiteral("Velmor"));
    if (app.isRunning()) {
        qDebug("Another instance already running. Exiting...");
        return 0;
    }

    // A Ctrl+C, a service manager's stop or a session's log-out ends the program as the
    // tray's Exit does: services stopped, screen-host told to exit, its shared memory gone.
    // A signal held since the start of main is taken here once the event loop runs.
    platform::QuitSignals quitSignals;
    QObject::connect(&quitSignals, &platform::QuitSignals::quitRequested, &app, [](int signal) {
        LOGI << "Quitting on signal " << signal;
        QCoreApplication::exit(0);
    });

    prepareUserInterface();

    g_qtMessages = qInstallMessageHandler(dropTrayIconOrderWarning);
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
        LOGW << "No system tray here: the program runs without its tray icon "
                "(end it with Ctrl+C in its terminal, or SIGTERM)";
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
    // Before anything else, and above all before any thread exists: a termination signal
    // during start-up must wait for the orderly quit, not kill a half-built program with
    // its helper and shared memory.
    platform::holdTerminationSignals();
    // Also before any thread: frames and codec pictures are made and freed on several
    // threads, and each run on fresh ones.
    const bool largeBlocksReturn = platform::returnLargeBlocksWhenFreed();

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
    if (!largeBlocksReturn) {
        LOGW << "The allocator keeps large blocks in its arenas: memory freed by the stream may not go back";
    }
    if (!inProgramDir) {
        LOGW << "Can't change to the program's folder " << programDir;
    }

    try {
        platform::ignoreSigpipe();
        platform::raiseDescriptorLimit();
        const std::shared_ptr<void> comGuard = initCom();
        return runApplication(argc, argv, windowUrl);
    } catch (const std::exception& e) {
        LOGF << "Exception caught: " << e.what();
    } catch (...) {
        LOGF << "Unknown exception caught";
    }
    return 1;
}
