import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// A labelled text field whose `value` changes only to text the validator accepts; text
// left half-typed goes back to the value when the field loses focus.
RowLayout {
    id: root

    property string label
    property string value
    property var validator: null
    property string hint
    property int preferredTextWidth: -1
    property bool highlighValidator: false
    property Component labelComponent: defaultLabel
    property bool readOnly: false

    readonly property bool acceptableInput: field.acceptableInput

    onValueChanged: {
        if (value !== field.text)
            field.text = value
    }
    Component.onCompleted: field.text = value

    Component {
        id: defaultLabel
        Label {
            text: root.label
        }
    }

    Loader {
        Layout.minimumWidth: 60
        sourceComponent: root.labelComponent
    }
    TextField {
        id: field
        objectName: "field"
        readOnly: root.readOnly
        selectByMouse: true
        validator: root.validator
        Layout.preferredWidth: root.preferredTextWidth !== -1 ? root.preferredTextWidth : implicitWidth
        background: Rectangle {
            objectName: "background"
            implicitWidth: 100
            implicitHeight: 24
            color: root.highlighValidator && !field.acceptableInput ? "#ffc0c0" : "white"
            border.color: field.activeFocus ? "#3a7bd5" : "#a0a0a0"
        }

        onTextChanged: {
            if (text !== root.value && acceptableInput)
                root.value = text
        }
        onActiveFocusChanged: {
            if (!activeFocus && !acceptableInput)
                text = root.value
        }
        Keys.onReturnPressed: focus = false
        Keys.onEnterPressed: focus = false
    }
    Label {
        visible: root.hint !== ""
        text: "(" + root.hint + ")"
        color: "grey"
    }
}
