/*
 * Tests for the QmlUtils singleton, run on Qt's offscreen platform. Each fixture test shows a
 * fresh window and waits until it is exposed. It then requests window states and lets the event
 * loop settle, so the platform's state-change event reaches the application-wide event filter. The
 * checks cover four things: a minimise is reverted and signalled, other states pass, repeated
 * enabling has no extra effect and disabling lets a minimise stand, and QML sees the same
 * instance. TearDown turns the filter back on, so a test that switched it off does not leak into
 * the next one.
 */
#include <gtest/gtest.h>

#include <memory>

#include <QGuiApplication>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QWindow>

#include "qml-utils.h"
#include "qt-test-loop.h"

namespace {

// The offscreen platform reports every requested window state back like a window manager,
// which is what the filter reacts to.
QGuiApplication& guiApp()
{
    // These are static because QGuiApplication keeps references to argc and argv for as long as it
    // lives.
    static int argc = 1;
    static char name[] = "qml-utils-test";
    static char* argv[] = {name, nullptr};
    // The platform is read when the application object is built, so the variable must be set
    // before the first call constructs the static app; later calls only return it.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication app(argc, argv);
    return app;
}

class QmlUtilsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        guiApp();
        window = std::make_unique<QWindow>();
        window->resize(100, 80);
        window->show();
        QtTestLoop::waitFor([&] { return window->isExposed(); }, 5000);
    }

    // QmlUtils::instance() is one static object shared by every test, so the flag a test cleared
    // must be restored here.
    void TearDown() override { QmlUtils::instance()->setNativeFilterEnabled(true); }

    // Asks for `state` and lets the platform's report of it go round.
    void request(Qt::WindowStates state)
    {
        window->setWindowStates(state);
        QtTestLoop::settle(50);
    }

    std::unique_ptr<QWindow> window; // made once the application object exists
};

TEST_F(QmlUtilsTest, MinimisingEmitsOnceAndTheWindowStaysUp)
{
    QSignalSpy minimized(QmlUtils::instance(), &QmlUtils::minimized);
    request(Qt::WindowMinimized);
    // Exactly one: the revert raises another WindowStateChange, but that state is not minimised,
    // so no second signal follows.
    EXPECT_EQ(minimized.size(), 1);
    EXPECT_FALSE(window->windowStates() & Qt::WindowMinimized);

    request(Qt::WindowMaximized); // other state changes pass untouched
    EXPECT_EQ(window->windowStates(), Qt::WindowMaximized);
    request(Qt::WindowMinimized);
    // The same spy keeps counting, so 2 shows that interception still works after a maximise came
    // in between.
    EXPECT_EQ(minimized.size(), 2);
}

TEST_F(QmlUtilsTest, EnablingTwiceInterceptsOnceAndDisablingLetsMinimisePass)
{
    auto* utils = QmlUtils::instance();
    QSignalSpy minimized(utils, &QmlUtils::minimized);
    // The filter is already on from the constructor, and setNativeFilterEnabled returns early when
    // the flag already matches, so both calls change nothing and one minimise still gives one
    // signal.
    utils->setNativeFilterEnabled(true);
    utils->setNativeFilterEnabled(true);
    request(Qt::WindowMinimized);
    EXPECT_EQ(minimized.size(), 1);

    utils->setNativeFilterEnabled(false);
    // With the flag off, eventFilter's condition fails: no signal is emitted and the window is
    // left minimised.
    request(Qt::WindowMinimized);
    EXPECT_EQ(minimized.size(), 1);
    EXPECT_TRUE(window->windowStates() & Qt::WindowMinimized);
}

TEST(QmlUtils, QmlSingletonIsTheInstanceAndOutlivesTheEngine)
{
    guiApp();
    // The URI given here is the module name that the component below imports as version 1.0.
    QmlUtils::registerQmlType("QmlUtils");
    QPointer<QObject> seen;
    {
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData("import QtQml 2.15\nimport QmlUtils 1.0\nQtObject { property var utils: QmlUtils }", QUrl());
        std::unique_ptr<QObject> object(component.create());
        ASSERT_TRUE(object) << component.errorString().toStdString();
        // QPointer turns null if the object is deleted, so checking it after the engine's scope
        // shows whether the engine destroyed the singleton; CppOwnership keeps it alive.
        seen = object->property("utils").value<QObject*>();
    }
    EXPECT_EQ(seen.data(), QmlUtils::instance());
}

} // namespace
