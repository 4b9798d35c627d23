#include "qml-utils.h"

#include <cassert>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QQmlEngine>
#include <QWindow>

QmlUtils* QmlUtils::instance()
{
    static QmlUtils utils;
    return &utils;
}

void QmlUtils::registerQmlType(const char* uri)
{
    qmlRegisterSingletonType<QmlUtils>(uri, 1, 0, "QmlUtils", [](QQmlEngine*, QJSEngine*) -> QObject* {
        QmlUtils* utils = instance();
        QQmlEngine::setObjectOwnership(utils, QQmlEngine::CppOwnership);
        return utils;
    });
}

QmlUtils::QmlUtils()
{
    QCoreApplication* app = QCoreApplication::instance();
    assert(app);
    app->installEventFilter(this);
    setNativeFilterEnabled(true);
}

QmlUtils::~QmlUtils()
{
    // At program exit the application object (and its dispatcher) may be gone already.
    setNativeFilterEnabled(false);
    if (QCoreApplication* app = QCoreApplication::instance())
        app->removeEventFilter(this);
}

void QmlUtils::setNativeFilterEnabled(bool enabled)
{
    if (enabled == nativeFilterEnabled)
        return;
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (enabled) {
        assert(dispatcher);
        dispatcher->installNativeEventFilter(this);
    } else if (dispatcher) {
        dispatcher->removeNativeEventFilter(this);
    }
    nativeFilterEnabled = enabled;
}

bool QmlUtils::nativeEventFilter(const QByteArray&, void*, long*)
{
    // On X11 the window manager draws the title bar: the press on its minimise button never
    // reaches the program, only the state change that follows (eventFilter).
    return false;
}

bool QmlUtils::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::WindowStateChange)
        return QObject::eventFilter(watched, event);
    auto* window = qobject_cast<QWindow*>(watched);
    if (nativeFilterEnabled && window && (window->windowStates() & Qt::WindowMinimized)) {
        // Undone before anyone reacts, so a window that QML leaves alone stays up; the
        // state change this causes is not a minimise and passes.
        window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
        emit minimized();
    }
    return false;
}
