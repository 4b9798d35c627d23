import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import "../utils.js" as Utils

// A titled slider whose ends and value read as data sizes in the given units.
ColumnLayout {
    id: root

    property string label
    property alias min: slider.from
    property alias max: slider.to
    property alias value: slider.value
    property var suffixes: ["bps", "Kbps", "Mbps"]

    Label {
        text: root.label
    }
    RowLayout {
        Layout.fillWidth: true
        Label {
            objectName: "minText"
            text: Utils.convertDataSize(root.min, false, root.suffixes)
        }
        Slider {
            id: slider
            objectName: "slider"
            Layout.fillWidth: true
        }
        Label {
            objectName: "maxText"
            text: Utils.convertDataSize(root.max, false, root.suffixes)
        }
    }
    Label {
        objectName: "valueText"
        Layout.alignment: Qt.AlignHCenter
        text: Utils.convertDataSize(root.value, false, root.suffixes)
    }
}
