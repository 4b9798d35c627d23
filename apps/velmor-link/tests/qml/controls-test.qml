import QtQuick 2.15
import QtQuick.Controls 2.15
import QtTest 1.15
import "qrc:/controls"

Item {
    id: root
    width: 600
    height: 400

    Column {
        VeTextEdit {
            id: portEdit
            label: "Port"
            value: "2000"
            validator: IntValidator { bottom: 1024; top: 10000 }
            highlighValidator: true
            hint: "1024 .. 10'000"
            preferredTextWidth: 50
        }
        VeTextEdit {
            id: other
            label: "Other"
        }
        VeTextEditCB {
            id: portCB
            label: "Audio. Port:"
            checked: true
            value: "5001"
        }
        VeSlider {
            id: bitrate
            label: "Video bitrate:"
            min: 100 * 1024
            max: 5 * 1024 * 1024
        }
        VeSlider {
            id: resolution
            label: "Resolution:"
            min: 30
            max: 100
            suffixes: ["%"]
        }
        VeLabelStatus {
            id: status
            label: "Clients:"
            value: "0"
            hotNotify: true
            highlightPositives: true
        }
        VeLabelStatusNotify {
            id: notifyLabel
            label: "Beacon ringed!"
            timeout: 60000
        }
    }

    TestCase {
        name: "Controls"
        when: windowShown

        function child(item, name) {
            return findChild(item, name)
        }

        function typeInto(edit, keys) {
            var field = child(edit, "field")
            field.forceActiveFocus()
            field.selectAll()
            for (var i = 0; i < keys.length; ++i)
                keyClick(keys[i])
            return field
        }

        function init() {
            portEdit.value = "2000"
            other.forceActiveFocus()
        }

        function test_acceptedTextBecomesTheValue() {
            var field = typeInto(portEdit, "3000")
            compare(field.text, "3000")
            compare(portEdit.value, "3000")
            compare(String(child(portEdit, "background").color), "#ffffff")
        }

        function test_incompleteTextIsHighlightedAndRestoredOnLeaving() {
            var field = typeInto(portEdit, "500")
            compare(field.text, "500")
            compare(portEdit.value, "2000")
            compare(String(child(portEdit, "background").color), "#ffc0c0")
            other.forceActiveFocus()
            compare(field.text, "2000")
            compare(String(child(portEdit, "background").color), "#ffffff")
        }

        function test_rejectedTextCannotBeTyped() {
            var field = typeInto(portEdit, "100000")
            compare(field.text, "10000")
            compare(portEdit.value, "10000")
        }

        function test_valueChangeShowsInTheField() {
            portEdit.value = "4321"
            compare(child(portEdit, "field").text, "4321")
        }

        function test_returnDropsTheFocus() {
            var field = typeInto(portEdit, "2500")
            keyClick(Qt.Key_Return)
            verify(!field.activeFocus)
            compare(portEdit.value, "2500")
        }

        function test_checkBoxFollowsCheckedBothWays() {
            var box = child(portCB, "checkBox")
            verify(box.checked)
            portCB.checked = false
            verify(!box.checked)
            mouseClick(box)
            verify(portCB.checked)
            portCB.checked = false
            verify(!box.checked)
        }

        function test_sliderEndsReadAsDataSizes() {
            compare(child(bitrate, "minText").text, "100.00 Kbps")
            compare(child(bitrate, "maxText").text, "5.00 Mbps")
            compare(child(resolution, "minText").text, "30.00 %")
            compare(child(resolution, "maxText").text, "100.00 %")
            resolution.value = 75
            compare(child(resolution, "valueText").text, "75.00 %")
        }

        function test_statusValueColours_data() {
            return [
                { tag: "positive count", value: "2", color: "#008000" },
                { tag: "true", value: "true", color: "#008000" },
                { tag: "enabled", value: "enabled", color: "#008000" },
                { tag: "selected", value: "selected", color: "#805200" },
                { tag: "false", value: "false", color: "#ff0000" },
            ]
        }

        function test_statusValueColours(data) {
            status.hotNotify = false
            status.value = data.value
            compare(String(child(status, "value").color), data.color)
            status.hotNotify = true
        }

        function test_statusValueFlashesOnChange() {
            status.value = "1"
            compare(String(child(status, "value").color), "#ffa500")
            tryCompare(status, "hot", false, 2000)
            compare(String(child(status, "value").color), "#008000")
        }

        function test_notifyLightsUpUntilReset() {
            notifyLabel.notify()
            var text = findChild(notifyLabel, "text")
            compare(String(text.color), "#805200")
            notifyLabel.reset()
            compare(String(text.color), "#808080")
        }
    }
}
