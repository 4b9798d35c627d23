import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// A label that lights up for `timeout` ms on each notify().
RowLayout {
    id: root

    property string label
    property int timeout: 250
    property color colorActive: "#805200"
    property color colorInactive: "grey"

    function notify() {
        labelText.color = colorActive
        timer.restart()
    }

    function reset() {
        timer.stop()
        labelText.color = colorInactive
    }

    Timer {
        id: timer
        interval: root.timeout
        repeat: false
        onTriggered: root.reset()
    }

    Label {
        id: labelText
        objectName: "text"
        text: root.label
        color: root.colorInactive
    }
}
