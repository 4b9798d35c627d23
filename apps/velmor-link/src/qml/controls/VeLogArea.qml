import QtQuick 2.15
import QtQuick.Controls 2.15

// The log rows (small pieces of HTML), always scrolled to the newest.
Rectangle {
    id: root

    property alias model: view.model

    color: "white"
    implicitWidth: 120
    implicitHeight: 40

    ListView {
        id: view
        anchors.fill: parent
        clip: true
        delegate: Label {
            text: valueRole
            textFormat: Text.StyledText
        }
        ScrollBar.vertical: ScrollBar {
            policy: ScrollBar.AlwaysOn
        }

        Connections {
            target: view.model
            ignoreUnknownSignals: true
            // The view has not laid the new rows out yet while the model announces them.
            function onRowsInserted() {
                Qt.callLater(view.positionViewAtEnd)
            }
        }
    }
}
