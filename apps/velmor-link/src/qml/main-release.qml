import QtQuick 2.15
import QtQuick.Controls 2.15
import Qt.labs.platform 1.1 as Platform
import Velmor 1.0
import QmlUtils 1.0
import UiControls 1.0
import "controls"
import "utils.js" as Utils

// Never shown: it exists to create the Controller and to put the Exit item in the tray.
ApplicationWindow {
    id: window
    visible: false
    width: 600
    height: 600
    title: qsTr("Velmor Link")

    Controller {
        id: controller
        objectName: "Controller"
    }

    Platform.SystemTrayIcon {
        visible: true
        icon.source: "qrc:/assets/icon.png"
        menu: Platform.Menu {
            Platform.MenuItem {
                objectName: "exit"
                text: qsTr("Exit")
                onTriggered: Qt.quit()
            }
        }
    }
}
