import QtQuick 2.15
import QtQuick.Controls 2.15

// A VeTextEdit whose label is a check box kept equal to `checked`.
VeTextEdit {
    id: root

    property bool checked: false

    labelComponent: CheckBox {
        objectName: "checkBox"
        text: root.label
        // A toggle by the user sets the box without removing this binding.
        checked: root.checked
        onToggled: root.checked = checked
    }
}
