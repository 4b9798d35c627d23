import QtQuick 2.15
import QtQuick.Controls 2.15

TextArea {
    selectByMouse: true
    padding: 4
    wrapMode: TextEdit.NoWrap
    background: Rectangle {
        color: "white"
        implicitWidth: 120
        implicitHeight: 40
    }
}
