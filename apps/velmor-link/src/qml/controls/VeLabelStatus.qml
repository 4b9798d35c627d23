import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// "label value (params)", the value coloured by what it says; with hotNotify a change
// shows orange for a moment. In a layout it takes the width it is given, and the params
// wrap there rather than run past the window's edge.
RowLayout {
    id: root
    Layout.fillWidth: true

    property string label
    property string value
    property string params
    property bool hotNotify: false
    property bool highlightPositives: false

    readonly property bool hot: hotTimer.running
    // The first value is where the status starts, not a change.
    property bool _started: false

    Component.onCompleted: _started = true
    onValueChanged: {
        if (hotNotify && _started)
            hotTimer.restart()
    }

    function valueColor() {
        if (hot)
            return "orange"
        if (highlightPositives && value !== "" && !isNaN(Number(value)) && Number(value) > 0)
            return "green"
        if (value === "true" || value === "enabled")
            return "green"
        if (value === "selected")
            return "#805200"
        if (value === "false")
            return "red"
        return labelText.color
    }

    Timer {
        id: hotTimer
        interval: 250
        repeat: false
    }

    Label {
        id: labelText
        text: root.label
    }
    Label {
        objectName: "value"
        text: root.value
        color: root.valueColor()
    }
    Label {
        objectName: "params"
        visible: root.params !== ""
        text: "(" + root.params + ")"
        color: "grey"
        Layout.fillWidth: true
        wrapMode: Text.Wrap
    }
}
