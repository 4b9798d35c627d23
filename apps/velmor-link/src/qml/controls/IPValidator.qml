import QtQuick 2.15

// Four groups of one to three digits; the numbers themselves are not checked.
RegularExpressionValidator {
    regularExpression: /^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/
}
