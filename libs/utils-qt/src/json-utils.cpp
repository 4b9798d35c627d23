/*
 * Implements the parameter check and the one-member JSON text helpers. validateJsonValue settles
 * the null-like types first, then the exact type, then the allowed list, and only for numbers the
 * integer and bound checks. Each exit goes through report, so the shared flag and the code are
 * always set the same way.
 */
#include "json-utils.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Whole and inside int32: 3.0 and -2147483648.0 pass; 3.5, 2147483648.0, the infinities and NaN
// fail; -0.0 passes as well.
bool isInt32(double v)
{
    return std::isfinite(v) && v == std::trunc(v) && v >= double(std::numeric_limits<int32_t>::min())
           && v <= double(std::numeric_limits<int32_t>::max());
}

// A JsonValid result leaves failed as it was, so an earlier failure stays recorded while the code
// slot gets 0.
void report(bool& failed, int* errorCode, int code)
{
    if (code != JsonValid)
        failed = true;
    if (errorCode)
        *errorCode = code;
}

} // namespace

void validateJsonValue(const QJsonValue& value, bool& failed, int* errorCode, QJsonValue::Type type,
                       const std::optional<QJsonValue>& min, const std::optional<QJsonValue>& max,
                       const QList<QJsonValue>& allowed, bool shouldBeInteger, const QString& regExpValidator)
{
    // Q_ASSERT_X checks only in debug builds; in a release build a pattern is ignored.
    Q_ASSERT_X(regExpValidator.isEmpty(), "validateJsonValue", "regExpValidator.isEmpty()");
    Q_UNUSED(regExpValidator);

    // Asking for Null or Undefined accepts either one, so a missing member passes a null check;
    // any other value gives JsonNotNull.
    if (type == QJsonValue::Null || type == QJsonValue::Undefined) {
        const bool nullish = value.isNull() || value.isUndefined();
        return report(failed, errorCode, nullish ? JsonValid : JsonNotNull);
    }
    if (value.type() != type)
        return report(failed, errorCode, JsonWrongType);

    Q_ASSERT_X(!min || min->type() == type, "validateJsonValue", "!min || min->type() == type");
    Q_ASSERT_X(!max || max->type() == type, "validateJsonValue", "!max || max->type() == type");
    Q_ASSERT_X(!shouldBeInteger || type == QJsonValue::Type::Double, "validateJsonValue",
               "!shouldBeInteger || type == QJsonValue::Type::Double");
    Q_ASSERT_X((!min && !max) || type == QJsonValue::Type::Double, "validateJsonValue",
               "(!min && !max) || type == QJsonValue::Type::Double");
    for (const QJsonValue& x : allowed)
        Q_ASSERT_X(x.type() == type, "validateJsonValue", "x.type() == type");

    // With allowed {-1} and min 0, a value of -1 passes here and never meets the bound.
    if (allowed.contains(value))
        return report(failed, errorCode, JsonValid);

    // Bounds and integer-ness only mean something for numbers; a caller that asks for
    // them on another type gets the value judged by its type alone.
    if (type == QJsonValue::Double) {
        const double v = value.toDouble();
        // The integer check runs before the bounds: 3.5 with max 2 reports JsonNotInteger, not
        // JsonAboveMax.
        if (shouldBeInteger && !isInt32(v))
            return report(failed, errorCode, JsonNotInteger);
        // NaN bounds compare false and so never fail, as intended.
        if (min && min->isDouble() && v < min->toDouble())
            return report(failed, errorCode, JsonBelowMin);
        if (max && max->isDouble() && v > max->toDouble())
            return report(failed, errorCode, JsonAboveMax);
    }
    report(failed, errorCode, JsonValid);
}

QString toJsonString(const std::optional<QString>& key, const QJsonValue& value)
{
    QJsonObject object;
    // An absent member (an undefined value) would drop the key and leave "{}"; the peer is
    // told that nothing was there.
    object.insert(key.value_or(QStringLiteral("value")), value.isUndefined() ? QJsonValue(QJsonValue::Null) : value);
    // For key "speed" and value 5 this gives {"speed":5}.
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString toJsonString(const QJsonValue& value)
{
    return toJsonString(std::nullopt, value);
}
