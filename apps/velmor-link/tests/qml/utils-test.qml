import QtQuick 2.15
import QtTest 1.15
import "qrc:/utils.js" as Utils

TestCase {
    name: "ConvertDataSize"

    function test_sizes_data() {
        return [
            { tag: "small", value: 512, full: false, expected: "512.00 bytes" },
            { tag: "small, full form adds nothing", value: 512, full: true, expected: "512.00 bytes" },
            { tag: "threshold stays", value: 1000, full: false, expected: "1000.00 bytes" },
            { tag: "above threshold", value: 1001, full: false, expected: "0.98 kb" },
            { tag: "kilobytes", value: 2048, full: false, expected: "2.00 kb" },
            { tag: "kilobytes, full", value: 2048, full: true, expected: "2.00 kb (2048 bytes)" },
            { tag: "megabytes", value: 5 * 1024 * 1024, full: false, expected: "5.00 mb" },
            { tag: "largest unit takes the rest", value: 4 * 1024 * 1024 * 1024 * 1024, full: true,
              expected: "4096.00 gb (4398046511104 bytes)" },
        ]
    }

    function test_sizes(data) {
        compare(Utils.convertDataSize(data.value, data.full), data.expected)
    }

    function test_defaultsToShortForm() {
        compare(Utils.convertDataSize(2048), "2.00 kb")
    }

    function test_ownUnits_data() {
        return [
            { tag: "bitrate low end", value: 100 * 1024, suffixes: ["bps", "Kbps", "Mbps"], expected: "100.00 Kbps" },
            { tag: "bitrate high end", value: 5 * 1024 * 1024, suffixes: ["bps", "Kbps", "Mbps"], expected: "5.00 Mbps" },
            { tag: "percent", value: 30, suffixes: ["%"], expected: "30.00 %" },
            { tag: "a single unit never scales", value: 5000, suffixes: ["%"], expected: "5000.00 %" },
        ]
    }

    function test_ownUnits(data) {
        compare(Utils.convertDataSize(data.value, false, data.suffixes), data.expected)
    }
}
