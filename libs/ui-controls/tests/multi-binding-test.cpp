/*
 * Drives MultiBinding and BoundProperty through QML documents built from text, checking that
 * values flow both ways, that each object is written only as often as needed, and how notifyWhen,
 * updateWhen, transformers, a destroyed object and an unknown property behave. Each test loads a
 * document through the fixture, edits properties by objectName, then reads back values, the
 * objects' change counters and the binding's log of valueChanged calls.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QQmlEngine>

#include "bound-property.h"
#include "multi-binding.h"
#include "qml-test-support.h"

namespace {

// A controller-like object, an editor field and a binding between them. The binding
// logs every valueChanged as "source=value " and each object counts its own changes.
QByteArray document(const QByteArray& fieldPairExtras = {}, const QByteArray& more = {})
{
    // fieldPairExtras lands inside the field's BoundProperty block and more lands inside the
    // MultiBinding itself, so properties, functions and pairs declared there belong to the
    // binding; the controller pair comes first, so on completion its 2000 becomes the shared
    // value.
    return R"(
import QtQuick 2.15
import UiControls 1.0
import UiControlsTest 1.0

Item {
    id: root
    QtObject {
        id: controller; objectName: "controller"
        property int beaconPort: 2000
        property int changes: 0
        onBeaconPortChanged: ++changes
    }
    QtObject {
        id: field; objectName: "field"
        property real value: 7
        property int changes: 0
        onValueChanged: ++changes
    }
    function setBindingValue(v) { binding.value = v }
    MultiBinding {
        id: binding; objectName: "binding"
        property string log
        onValueChanged: log += (source ? source.objectName : "null") + "=" + value + " "
        BoundProperty { objectName: "controllerPair"; object: controller; propertyName: "beaconPort" }
        BoundProperty {
            objectName: "fieldPair"; object: field; propertyName: "value"
            )" + fieldPairExtras + R"(
        }
        )" + more + R"(
    }
}
)";
}

// engine is declared before root, so root and its QML objects are destroyed before the engine that
// created them.
class MultiBindingTest : public ::testing::Test {
protected:
    // ASSERT_TRUE is usable here only because the helper returns void; a failed load returns from
    // load, not from the test.
    void load(const QByteArray& fieldPairExtras = {}, const QByteArray& more = {})
    {
        root = loadQml(engine, document(fieldPairExtras, more));
        ASSERT_TRUE(root);
    }
    QVariant get(const char* name, const char* property) { return prop(root.get(), name, property); }
    void set(const char* name, const char* property, const QVariant& value)
    {
        setProp(root.get(), name, property, value);
    }
    // Null when the named object is not a BoundProperty.
    BoundProperty* pair(const char* name) { return qobject_cast<BoundProperty*>(child(root.get(), name)); }

    QQmlEngine engine;
    std::unique_ptr<QObject> root;
};

TEST_F(MultiBindingTest, FollowsBothWaysWritingEachSideOnce)
{
    // Completion writes 2000 into the field once, while the controller already holds 2000 and is
    // not written, so its counter stays 0.
    load();
    // Completion pulls the first pair's value into the others.
    EXPECT_EQ(get("field", "value").toInt(), 2000);
    EXPECT_EQ(get("binding", "log").toString(), "controllerPair=2000 ");
    EXPECT_EQ(get("controller", "changes").toInt(), 0);

    set("field", "value", 3000);
    EXPECT_EQ(get("controller", "beaconPort").toInt(), 3000);
    // The controller is written once; the field counts 2 (the completion write and this edit)
    // because it already holds 3000 and is not written back, and the controller's notification
    // during the write is dropped while updating is set.
    EXPECT_EQ(get("controller", "changes").toInt(), 1);
    EXPECT_EQ(get("field", "changes").toInt(), 2);
    EXPECT_EQ(get("binding", "value").toInt(), 3000);

    set("controller", "beaconPort", 4000);
    EXPECT_EQ(get("field", "value").toInt(), 4000);
    // Each side changes once more: the controller by the edit, the field by the binding's write.
    EXPECT_EQ(get("controller", "changes").toInt(), 2);
    EXPECT_EQ(get("field", "changes").toInt(), 3);

    // Set from QML: every pair is written and the source is null.
    ASSERT_TRUE(QMetaObject::invokeMethod(root.get(), "setBindingValue", Q_ARG(QVariant, 5000)));
    EXPECT_EQ(get("controller", "beaconPort").toInt(), 5000);
    EXPECT_EQ(get("field", "value").toInt(), 5000);
    // The controller changes a third time, 4000 to 5000; assigning binding.value in QML goes
    // through setValue with its default source.
    EXPECT_EQ(get("controller", "changes").toInt(), 3);
    EXPECT_EQ(get("binding", "log").toString(),
              "controllerPair=2000 fieldPair=3000 controllerPair=4000 null=5000 ");
    // The scoped rollback returns updating to false once the writes finish.
    EXPECT_FALSE(qobject_cast<MultiBinding*>(child(root.get(), "binding"))->updating());
}

TEST_F(MultiBindingTest, NotifyWhenFalseHoldsEditsUntilItTurnsTrue)
{
    // With notifyWhen false on the field pair, the field's edits are only marked pending; the
    // completion write towards the field still happens.
    load("notifyWhen: false");
    EXPECT_EQ(get("field", "value").toInt(), 2000);

    set("field", "value", 3000);
    set("field", "value", 3100);
    EXPECT_EQ(get("controller", "beaconPort").toInt(), 2000);
    EXPECT_TRUE(pair("fieldPair")->pending());

    // Writes towards the field still go through while its notifications are held.
    set("controller", "beaconPort", 2500);
    EXPECT_EQ(get("field", "value").toInt(), 2500);
    set("field", "value", 3200);

    set("fieldPair", "notifyWhen", true);
    // Turning notifyWhen on clears pending and reports only the field's current 3200; 3000 and
    // 3100 never reach the log, and the controller changes just twice (2500, 3200).
    EXPECT_FALSE(pair("fieldPair")->pending());
    EXPECT_EQ(get("controller", "beaconPort").toInt(), 3200);
    EXPECT_EQ(get("controller", "changes").toInt(), 2);
    EXPECT_EQ(get("binding", "log").toString(), "controllerPair=2000 controllerPair=2500 fieldPair=3200 ");
}

TEST_F(MultiBindingTest, UpdateWhenFalseIsWrittenOnlyByRefresh)
{
    // With updateWhen false the field keeps its own 7 at completion while the binding already
    // holds 2000.
    load("updateWhen: false");
    EXPECT_EQ(get("field", "value").toInt(), 7);
    EXPECT_EQ(get("binding", "value").toInt(), 2000);

    set("controller", "beaconPort", 2500);
    EXPECT_EQ(get("field", "value").toInt(), 7);

    // refresh writes the binding's current 2500 into the field; the controller is not written
    // again, so its counter shows only the earlier edit.
    ASSERT_TRUE(QMetaObject::invokeMethod(pair("fieldPair"), "refresh"));
    EXPECT_EQ(get("field", "value").toInt(), 2500);
    EXPECT_EQ(get("controller", "changes").toInt(), 1);

    // The pair still reports its own edits.
    set("field", "value", 9);
    EXPECT_EQ(get("controller", "beaconPort").toInt(), 9);
}

TEST_F(MultiBindingTest, TransformerChangesKeepTheBoundValue)
{
    // ScaleTransformer multiplies by factor towards the bound value and divides back, so with half
    // the field shows 2000 / 0.5 = 4000.
    load("transformer: half",
         R"(ScaleTransformer { id: half; objectName: "half"; factor: 0.5 }
            ScaleTransformer { id: quarter; objectName: "quarter"; factor: 0.25 })");
    EXPECT_EQ(get("field", "value").toDouble(), 4000.0);

    // A new transformer: the field shows the same bound value through it.
    set("fieldPair", "transformer", QVariant::fromValue(child(root.get(), "quarter")));
    // 2000 / 0.25 = 8000: the pair keeps the bound value and rewrites the field through the new
    // transformer.
    EXPECT_EQ(get("field", "value").toDouble(), 8000.0);

    // The transformer changes its conversion: same again.
    set("quarter", "factor", 0.125);
    // 2000 / 0.125 = 16000, while the binding's value and the controller stay untouched.
    EXPECT_EQ(get("field", "value").toDouble(), 16000.0);
    EXPECT_EQ(get("binding", "value").toInt(), 2000);

    // The old transformer no longer concerns the pair.
    set("half", "factor", 1.0);
    EXPECT_EQ(get("field", "value").toDouble(), 16000.0);
    EXPECT_EQ(get("controller", "changes").toInt(), 0);
    EXPECT_EQ(get("binding", "log").toString(), "controllerPair=2000 ");

    set("field", "value", 800.0);
    // 800 * 0.125 = 100 reaches the controller.
    EXPECT_EQ(get("controller", "beaconPort").toInt(), 100);
}

TEST_F(MultiBindingTest, ADestroyedObjectLeavesTheOtherPairsWorking)
{
    // doomed is declared inside the MultiBinding, so the extra pair reaches it as binding.doomed;
    // it starts at 5 and completion overwrites it with 2000.
    load({}, R"(
        Component { id: fieldComponent; QtObject { property int value } }
        property QtObject doomed: fieldComponent.createObject(root, { value: 5 })
        function destroyDoomed() { doomed.destroy() }
        BoundProperty { objectName: "doomedPair"; object: binding.doomed; propertyName: "value" }
        QtObject { id: spare; objectName: "spare"; property int value: 7 })");
    EXPECT_EQ(get("field", "value").toInt(), 2000);
    QObject* doomed = pair("doomedPair")->object();
    ASSERT_TRUE(doomed);
    EXPECT_EQ(QQmlProperty::read(doomed, "value").toInt(), 2000);

    ASSERT_TRUE(QMetaObject::invokeMethod(child(root.get(), "binding"), "destroyDoomed"));
    // destroy() only schedules deletion; sending the deferred-delete events carries it out now,
    // after which the pair's object reads null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(pair("doomedPair")->object(), nullptr);

    QtWarnings warnings;
    set("controller", "beaconPort", 2100);
    EXPECT_EQ(get("field", "value").toInt(), 2100);
    set("field", "value", 2200);
    EXPECT_EQ(get("controller", "beaconPort").toInt(), 2200);
    EXPECT_TRUE(warnings.lines().isEmpty()) << warnings.lines().join('\n').toStdString();

    // A new object joins: its value becomes the binding's, and its edits are followed.
    set("doomedPair", "object", QVariant::fromValue(child(root.get(), "spare")));
    EXPECT_EQ(get("controller", "beaconPort").toInt(), 7);
    EXPECT_EQ(get("field", "value").toInt(), 7);
    set("spare", "value", 8);
    EXPECT_EQ(get("controller", "beaconPort").toInt(), 8);
}

TEST_F(MultiBindingTest, AnUnknownPropertyIsReportedAndReadsEmpty)
{
    QtWarnings warnings;
    // A pair on an unknown property warns at least once and reads an invalid QVariant, yet the
    // field and the controller still sync.
    load({}, R"(BoundProperty { objectName: "wrongPair"; object: controller; propertyName: "noSuchPort" })");
    EXPECT_GE(warnings.count("Can't access property \"noSuchPort\""), 1);
    EXPECT_FALSE(pair("wrongPair")->read().isValid());

    set("field", "value", 3000);
    EXPECT_EQ(get("controller", "beaconPort").toInt(), 3000);
}

} // namespace
