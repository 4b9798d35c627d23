import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import Qt.labs.platform 1.1 as Platform
import Qt.labs.settings 1.0
import Velmor 1.0
import QmlUtils 1.0
import UiControls 1.0
import "controls"
import "utils.js" as Utils

// Every setting and status value of the Controller, editable, with the log list.
ApplicationWindow {
    id: window
    visible: true
    width: 600
    height: 600
    title: qsTr("Velmor Link Test")
    flags: Qt.Window | Qt.WindowTitleHint | Qt.WindowSystemMenuHint | Qt.WindowMinimizeButtonHint
           | Qt.WindowCloseButtonHint

    readonly property int portMin: 1024
    readonly property int portMax: 10000
    readonly property int beaconIntervalMin: 50
    readonly property int beaconIntervalMax: 10000
    readonly property int pktSzMin: 500
    readonly property int pktSzMax: 1000000
    readonly property int retryCntMin: 1
    readonly property int retryCntMax: 20
    // The status column gives way down to this width before the window scrolls sideways.
    readonly property int statusMinimumWidth: 180

    // 1024 stays 1024; longer numbers get an apostrophe between groups of three digits.
    function formatNumber(value) {
        var text = "" + value
        if (text.length <= 4)
            return text
        var grouped = ""
        for (var i = 0; i < text.length; ++i) {
            if (i > 0 && (text.length - i) % 3 === 0)
                grouped += "'"
            grouped += text[i]
        }
        return grouped
    }

    function rangeHint(low, high) {
        return formatNumber(low) + " .. " + formatNumber(high)
    }

    // Start needs at least one stream kind and a port of its own for each chosen kind.
    function streamStartAllowed() {
        if (controller.streamEnabled)
            return false
        var audio = teTargetPortA.checked
        var video = teTargetPortV.checked
        var multiplex = teTargetPortM.checked
        if (!audio && !video && !multiplex)
            return false
        var portA = Number(teTargetPortA.value)
        var portV = Number(teTargetPortV.value)
        var portM = Number(teTargetPortM.value)
        if (audio && video && portA === portV)
            return false
        if (audio && multiplex && portA === portM)
            return false
        if (video && multiplex && portV === portM)
            return false
        return true
    }

    Controller {
        id: controller
        objectName: "Controller"
        onRinged: lbRinged.notify()
    }

    Settings {
        property alias beaconPort: controller.beaconPort
        property alias beaconInterval: controller.beaconInterval
        property alias controlServerPort: controller.serverPort
        property alias streamTargetAddr: controller.streamTarget
        property alias streamTargetPortA: controller.streamPortA
        property alias streamTargetPortV: controller.streamPortV
        property alias streamTargetPortM: controller.streamPortM
        property alias streamAudio: controller.streamAudio
        property alias streamVideo: controller.streamVideo
        property alias streamMultiplex: controller.streamMultiplex
        property alias streamPktSz: controller.streamPktSz
        property alias streamRetryCnt: controller.streamRetryCnt
        property alias videoBitrate: controller.videoBitrate
        property alias videoResFactor: controller.videoResolutionFactor
        property alias allowSliceThreading: controller.allowSliceThreading
        property alias useWebSocket: controller.useWebSocket
        property alias useNullTermination: controller.useNullTermination
        property alias useTcpStream: controller.useTcpStream
        property alias acceptSettingsFromClient: controller.acceptSettingsFromClient
    }

    Platform.SystemTrayIcon {
        icon.source: "qrc:/assets/icon.png"
        visible: true
        menu: Platform.Menu {
            Platform.MenuItem {
                objectName: "exit"
                text: qsTr("Exit")
                onTriggered: Qt.quit()
            }
        }
        onActivated: {
            window.show()
            window.raise()
            window.requestActivate()
        }
    }

    // Minimising sends the window to the tray.
    Connections {
        target: QmlUtils
        function onMinimized() {
            window.hide()
        }
    }

    MultiBinding {
        BoundProperty { object: controller; propertyName: "beaconPort" }
        BoundProperty { object: teBeaconPort; propertyName: "value" }
    }
    MultiBinding {
        BoundProperty { object: controller; propertyName: "beaconInterval" }
        BoundProperty { object: teBeaconInterval; propertyName: "value" }
    }
    MultiBinding {
        BoundProperty { object: controller; propertyName: "serverPort" }
        BoundProperty { object: teControlPort; propertyName: "value" }
    }
    MultiBinding {
        BoundProperty { object: controller; propertyName: "streamTarget" }
        BoundProperty { object: teTargetIp; propertyName: "value" }
    }
    MultiBinding {
        BoundProperty { object: controller; propertyName: "streamAudio" }
        BoundProperty { object: teTargetPortA; propertyName: "checked" }
    }
    MultiBinding {
        BoundProperty { object: controller; propertyName: "streamVideo" }
        BoundProperty { object: teTargetPortV; propertyName: "checked" }
    }
    MultiBinding {
        BoundProperty { object: controller; propertyName: "streamMultiplex" }
        BoundProperty { object: teTargetPortM; propertyName: "checked" }
    }
    MultiBinding {
        BoundProperty { object: controller; propertyName: "streamPortA" }
        BoundProperty { object: teTargetPortA; propertyName: "value" }
    }
    MultiBinding {
        BoundProperty { object: controller; propertyName: "streamPortV" }
        BoundProperty { object: teTargetPortV; propertyName: "value" }
    }
    MultiBinding {
        BoundProperty { object: controller; propertyName: "streamPortM" }
        BoundProperty { object: teTargetPortM; propertyName: "value" }
    }
    MultiBinding {
        BoundProperty { object: controller; propertyName: "streamPktSz" }
        BoundProperty { object: tePktSz; propertyName: "value" }
    }
    MultiBinding {
        BoundProperty { object: controller; propertyName: "streamRetryCnt" }
        BoundProperty { object: teRetryCnt; propertyName: "value" }
    }
    MultiBinding {
        BoundProperty { object: controller; propertyName: "videoBitrate" }
        BoundProperty { object: asBitrate; propertyName: "value" }
    }
    MultiBinding {
        BoundProperty { object: controller; propertyName: "videoResolutionFactor" }
        BoundProperty { object: asResolutionFactor; propertyName: "value" }
    }
    MultiBinding {
        BoundProperty { object: controller; propertyName: "allowSliceThreading" }
        BoundProperty { object: cbAllowSliceThreading; propertyName: "checked" }
    }
    MultiBinding {
        BoundProperty { object: controller; propertyName: "useWebSocket" }
        BoundProperty { object: cbUseWebSocket; propertyName: "checked" }
    }
    MultiBinding {
        BoundProperty { object: controller; propertyName: "useNullTermination" }
        BoundProperty { object: cbUseNullTermination; propertyName: "checked" }
    }
    MultiBinding {
        BoundProperty { object: controller; propertyName: "useTcpStream" }
        BoundProperty { object: cbUseTcpStream; propertyName: "checked" }
    }
    MultiBinding {
        BoundProperty { object: controller; propertyName: "acceptSettingsFromClient" }
        BoundProperty { object: cbAcceptSettingsFromClient; propertyName: "checked" }
    }

    Flickable {
        id: flickable
        objectName: "flickable"
        anchors.fill: parent
        anchors.margins: 4
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        // The vertical scroll bar lies over the content's right edge: the columns stop short of it.
        contentWidth: Math.max(width, settingsColumn.implicitWidth + columns.spacing + window.statusMinimumWidth
                                      + ScrollBar.vertical.width)
        contentHeight: Math.max(height, columns.implicitHeight)
        ScrollBar.vertical: ScrollBar {
            objectName: "verticalScrollBar"
            policy: ScrollBar.AlwaysOn
        }
        ScrollBar.horizontal: ScrollBar {
            policy: ScrollBar.AlwaysOn
        }

        RowLayout {
            id: columns
            width: flickable.contentWidth - flickable.ScrollBar.vertical.width
            height: flickable.contentHeight

            ColumnLayout {
                id: settingsColumn
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.alignment: Qt.AlignTop
                spacing: 16

                GroupBox {
                    title: qsTr("Beacon")
                    Layout.fillWidth: true
                    ColumnLayout {
                        VeTextEdit {
                            label: qsTr("PC name:")
                            value: controller.beaconPcName
                            readOnly: true
                            preferredTextWidth: 200
                        }
                        VeTextEdit {
                            id: teBeaconPort
                            objectName: "teBeaconPort"
                            label: qsTr("Port")
                            validator: CustomIntValidator { bottom: window.portMin; top: window.portMax }
                            highlighValidator: true
                            hint: window.rangeHint(window.portMin, window.portMax)
                            preferredTextWidth: 50
                        }
                        VeTextEdit {
                            id: teBeaconInterval
                            objectName: "teBeaconInterval"
                            label: qsTr("Interval")
                            validator: CustomIntValidator { bottom: window.beaconIntervalMin; top: window.beaconIntervalMax }
                            highlighValidator: true
                            hint: window.rangeHint(window.beaconIntervalMin, window.beaconIntervalMax)
                            preferredTextWidth: 50
                        }
                        RowLayout {
                            Button {
                                objectName: "beaconStart"
                                text: qsTr("Start")
                                enabled: !controller.beaconEnabled
                                onClicked: controller.beaconEnabled = true
                            }
                            Button {
                                objectName: "beaconStop"
                                text: qsTr("Stop")
                                enabled: controller.beaconEnabled
                                onClicked: controller.beaconEnabled = false
                            }
                            Button {
                                objectName: "beaconRing"
                                text: qsTr("Ring")
                                onClicked: controller.beaconRing()
                            }
                        }
                    }
                }

                GroupBox {
                    title: qsTr("Control server")
                    Layout.fillWidth: true
                    ColumnLayout {
                        VeTextEdit {
                            id: teControlPort
                            objectName: "teControlPort"
                            label: qsTr("Port")
                            enabled: !controller.serverEnabled
                            validator: CustomIntValidator { bottom: window.portMin; top: window.portMax }
                            highlighValidator: true
                            hint: window.rangeHint(window.portMin, window.portMax)
                            preferredTextWidth: 50
                        }
                        CheckBox {
                            id: cbUseWebSocket
                            objectName: "cbUseWebSocket"
                            text: qsTr("Use WebSocket")
                        }
                        CheckBox {
                            id: cbUseNullTermination
                            objectName: "cbUseNullTermination"
                            text: qsTr("Enable null-termination")
                            enabled: !cbUseWebSocket.checked
                        }
                        CheckBox {
                            id: cbAcceptSettingsFromClient
                            objectName: "cbAcceptSettingsFromClient"
                            text: qsTr("Accept settings from client")
                        }
                        RowLayout {
                            Button {
                                objectName: "serverStart"
                                text: qsTr("Start")
                                enabled: !controller.serverEnabled
                                onClicked: controller.serverEnabled = true
                            }
                            Button {
                                objectName: "serverStop"
                                text: qsTr("Stop")
                                enabled: controller.serverEnabled
                                onClicked: controller.serverEnabled = false
                            }
                        }
                    }
                }

                GroupBox {
                    title: qsTr("Video streamer")
                    Layout.fillWidth: true
                    ColumnLayout {
                        VeTextEdit {
                            id: teTargetIp
                            objectName: "teTargetIp"
                            label: qsTr("Target IP")
                            enabled: !controller.streamEnabled
                            validator: IPValidator {}
                            highlighValidator: true
                        }
                        VeTextEditCB {
                            id: teTargetPortA
                            objectName: "teTargetPortA"
                            label: qsTr("Audio. Port:")
                            enabled: !controller.streamEnabled
                            checked: true
                            validator: CustomIntValidator { bottom: window.portMin; top: window.portMax }
                            highlighValidator: true
                            preferredTextWidth: 50
                            hint: window.rangeHint(window.portMin, window.portMax)
                        }
                        VeTextEditCB {
                            id: teTargetPortV
                            objectName: "teTargetPortV"
                            label: qsTr("Video. Port:")
                            enabled: !controller.streamEnabled
                            checked: true
                            validator: CustomIntValidator { bottom: window.portMin; top: window.portMax }
                            highlighValidator: true
                            preferredTextWidth: 50
                            hint: window.rangeHint(window.portMin, window.portMax)
                        }
                        VeTextEditCB {
                            id: teTargetPortM
                            objectName: "teTargetPortM"
                            label: qsTr("Multiplex. Port:")
                            enabled: !controller.streamEnabled
                            checked: false
                            validator: CustomIntValidator { bottom: window.portMin; top: window.portMax }
                            highlighValidator: true
                            preferredTextWidth: 50
                            hint: window.rangeHint(window.portMin, window.portMax)
                        }
                        VeTextEdit {
                            id: tePktSz
                            objectName: "tePktSz"
                            label: qsTr("Packet size:")
                            validator: CustomIntValidator { bottom: window.pktSzMin; top: window.pktSzMax }
                            highlighValidator: true
                            preferredTextWidth: 50
                            hint: window.rangeHint(window.pktSzMin, window.pktSzMax)
                        }
                        VeTextEdit {
                            id: teRetryCnt
                            objectName: "teRetryCnt"
                            label: qsTr("Retry count:")
                            validator: CustomIntValidator { bottom: window.retryCntMin; top: window.retryCntMax }
                            highlighValidator: true
                            preferredTextWidth: 50
                            hint: window.rangeHint(window.retryCntMin, window.retryCntMax)
                        }
                        VeSlider {
                            id: asBitrate
                            objectName: "asBitrate"
                            Layout.fillWidth: true
                            label: qsTr("Video bitrate:")
                            min: 100 * 1024
                            max: 5 * 1024 * 1024
                        }
                        VeSlider {
                            id: asResolutionFactor
                            objectName: "asResolutionFactor"
                            Layout.fillWidth: true
                            label: qsTr("Resolution:")
                            min: 30
                            max: 100
                            suffixes: ["%"]
                        }
                        CheckBox {
                            id: cbAllowSliceThreading
                            objectName: "cbAllowSliceThreading"
                            text: qsTr("Allow slice threading")
                        }
                        CheckBox {
                            id: cbUseTcpStream
                            objectName: "cbUseTcpStream"
                            text: qsTr("Use TCP (instead of UDP)")
                        }
                        RowLayout {
                            Button {
                                objectName: "streamStart"
                                text: qsTr("Start")
                                enabled: window.streamStartAllowed()
                                onClicked: controller.streamEnabled = true
                            }
                            Button {
                                objectName: "streamStop"
                                text: qsTr("Stop")
                                enabled: controller.streamEnabled
                                onClicked: controller.streamEnabled = false
                            }
                        }
                    }
                }
            }

            ColumnLayout {
                Layout.fillHeight: true
                // 270 where there is room; in a narrower window the status takes what the
                // settings leave beside it and wraps its lines, so that they are never cut at
                // the window's edge.
                Layout.fillWidth: true
                Layout.preferredWidth: 270
                Layout.maximumWidth: 270
                Layout.minimumWidth: window.statusMinimumWidth
                Layout.alignment: Qt.AlignTop

                Label {
                    text: qsTr("Status")
                    font.bold: true
                }
                VeLabelStatus {
                    label: qsTr("Beacon enabled:")
                    value: controller.beaconEnabled
                    params: "Port: " + controller.beaconPort + "; Interval: " + controller.beaconInterval
                }
                VeLabelStatusNotify {
                    id: lbRinged
                    objectName: "lbRinged"
                    label: qsTr("Beacon ringed!")
                }
                Splitter {}
                VeLabelStatus {
                    label: qsTr("Control server enabled:")
                    value: controller.serverEnabled
                    params: "Port: " + controller.serverPort
                }
                VeLabelStatus {
                    objectName: "lbClients"
                    label: qsTr("Clients:")
                    value: controller.connectionsCnt
                    hotNotify: true
                    highlightPositives: true
                }
                Splitter {}
                VeLabelStatus {
                    label: qsTr("Stream active:")
                    value: controller.streamEnabled
                    params: controller.streamTarget
                }
                VeLabelStatus {
                    label: qsTr("Audio stream")
                    value: teTargetPortA.checked ? "selected" : "unselected"
                    params: "Port: " + controller.streamPortA
                }
                VeLabelStatus {
                    label: qsTr("Video stream")
                    value: teTargetPortV.checked ? "selected" : "unselected"
                    params: "Port: " + controller.streamPortV
                }
                VeLabelStatus {
                    label: qsTr("Multiplex stream")
                    value: teTargetPortM.checked ? "selected" : "unselected"
                    params: "Port: " + controller.streamPortM
                }
                VeLabelStatus {
                    label: qsTr("Packet size:")
                    value: Utils.convertDataSize(controller.streamPktSz)
                }
                RowLayout {
                    Button {
                        objectName: "resetSent"
                        text: "rst"
                        Layout.preferredHeight: 16
                        Layout.preferredWidth: 24
                        padding: 0
                        onClicked: controller.streamSent = 0
                    }
                    VeLabelStatus {
                        id: lbSent
                        label: qsTr("Data sent:")
                    }
                    // Counters move with every send batch: redraw once per turn of the loop.
                    Binding {
                        target: lbSent
                        property: "value"
                        value: Utils.convertDataSize(controller.streamSent, true)
                        delayed: true
                    }
                }
                RowLayout {
                    Button {
                        objectName: "resetDropped"
                        text: "rst"
                        Layout.preferredHeight: 16
                        Layout.preferredWidth: 24
                        padding: 0
                        onClicked: controller.streamDropped = 0
                    }
                    VeLabelStatus {
                        label: qsTr("Data dropped:")
                        value: Utils.convertDataSize(controller.streamDropped, true)
                    }
                }
                Splitter {}
                Label {
                    text: qsTr("Control server log")
                    font.bold: true
                }
                VeLogArea {
                    objectName: "logArea"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    model: controller.logsModel
                }
            }
        }
    }
}
