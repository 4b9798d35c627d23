import QtQuick 2.15

// A small gap between groups of a layout.
Item {
    implicitWidth: 5
    implicitHeight: 5
    width: 5
    height: 5
}
