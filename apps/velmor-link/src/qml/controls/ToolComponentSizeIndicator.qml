import QtQuick 2.15

// A layout aid: shows the area its parent takes.
Rectangle {
    anchors.fill: parent
    color: "red"
    opacity: 0.3
}
