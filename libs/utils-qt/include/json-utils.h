#pragma once

#include <optional>

#include <QJsonValue>
#include <QList>
#include <QString>

// Reason codes of validateJsonValue; command handlers report them per parameter.
enum JsonValidationError : int {
    JsonValid = 0,
    JsonWrongType = 1,
    JsonBelowMin = 2,
    JsonAboveMax = 3,
    JsonNotInteger = 4,
    JsonNotNull = 5,
};

// Checks one parameter value. Sets `failed` when the value fails and never clears it,
// so one flag can collect several checks; `errorCode` (if given) receives this check's
// code, 0 included. Allowed values pass before the integer and bound checks. An integer
// is a whole number inside the signed 32-bit range. Bounds and the integer requirement
// apply to numbers only; pattern checks are not offered (regExpValidator stays empty).
void validateJsonValue(const QJsonValue& value, bool& failed, int* errorCode, QJsonValue::Type type,
                       const std::optional<QJsonValue>& min = std::nullopt,
                       const std::optional<QJsonValue>& max = std::nullopt,
                       const QList<QJsonValue>& allowed = {}, bool shouldBeInteger = false,
                       const QString& regExpValidator = QString());

// Compact text of the one-member object {key: value}; the key defaults to "value", and an
// undefined value (a missing member) is written as null.
QString toJsonString(const std::optional<QString>& key, const QJsonValue& value);
QString toJsonString(const QJsonValue& value);
