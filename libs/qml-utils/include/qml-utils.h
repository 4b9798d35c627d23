#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>

// Window helpers for QML, offered as the singleton "QmlUtils". Turns the minimising of any
// window of the program into the signal minimized() and keeps the window from minimising,
// so that the UI can hide it to the tray instead.
// Threads: the GUI thread only; the filters see that thread's events.
class QmlUtils : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT

public:
    // Created on the first call, which must come after the application object.
    static QmlUtils* instance();
    // The singleton "QmlUtils" 1.0; the engine never owns it.
    static void registerQmlType(const char* uri);

    // While enabled, minimising is intercepted; enabling again changes nothing.
    void setNativeFilterEnabled(bool enabled);

    bool nativeEventFilter(const QByteArray& eventType, void* message, long* result) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    // Once per minimise of a window of the program.
    void minimized();

private:
    QmlUtils();
    ~QmlUtils() override;

    bool nativeFilterEnabled = false;
};
