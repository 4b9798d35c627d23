.pragma library

// A byte (or bit) count as a short text: the count is divided by 1024 while it is above
// 1000, so 1000 stays "1000.00 bytes" and 1001 becomes "0.98 kb". With showFull the exact
// count follows in brackets whenever the text is scaled.
function convertDataSize(value, showFull, suffixes) {
    if (showFull === undefined)
        showFull = false;
    if (suffixes === undefined)
        suffixes = ["bytes", "kb", "mb", "gb"];
    var result = value;
    var index = 0;
    // The last suffix takes everything larger: a text never runs out of units.
    while (result > 1000 && index < suffixes.length - 1) {
        result /= 1024;
        ++index;
    }
    var text = result.toFixed(2) + " " + suffixes[index];
    if (showFull && index > 0)
        text += " (" + value + " " + suffixes[0] + ")";
    return text;
}
