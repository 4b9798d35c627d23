import QtQuick 2.15
import QtQuick.Layouts 1.15

// An item that lays its children out in a column filling it and takes the column's size.
Item {
    default property alias content: layout.data
    property alias spacing: layout.spacing

    implicitWidth: layout.implicitWidth
    implicitHeight: layout.implicitHeight

    ColumnLayout {
        id: layout
        anchors.fill: parent
    }
}
