#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QtQml>

#include "bound-property.h"
#include "custom-double-validator.h"
#include "custom-int-validator.h"
#include "multi-binding.h"
#include "qml-test-support.h"

// Qt Quick needs a QGuiApplication before the first item exists, so this test program
// has its own main instead of gtest's.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    QGuiApplication app(argc, argv);

    MultiBinding::registerQmlType("UiControls");
    BoundProperty::registerQmlType("UiControls");
    CustomIntValidator::registerQmlType("UiControls");
    CustomDoubleValidator::registerQmlType("UiControls");
    qmlRegisterType<ScaleTransformer>("UiControlsTest", 1, 0, "ScaleTransformer");

    return RUN_ALL_TESTS();
}
