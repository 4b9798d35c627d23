import QtQuick 2.15
import QtQuick.Layouts 1.15

// An item that lays its children out in a row filling it and takes the row's size.
Item {
    default property alias content: layout.data
    property alias spacing: layout.spacing

    implicitWidth: layout.implicitWidth
    implicitHeight: layout.implicitHeight

    RowLayout {
        id: layout
        anchors.fill: parent
    }
}
