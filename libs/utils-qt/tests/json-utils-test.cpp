/*
 * Tests validateJsonValue and toJsonString with gtest. A small helper calls validateJsonValue with
 * a fresh failure flag and a code preset to -1, checks that the flag and a nonzero code agree, and
 * returns the code so that tables can compare it. The cases cover number bounds, integer-ness,
 * allowed-value lists, type and null matching, the failure flag that stays set across calls, and
 * the compact one-member text built by toJsonString.
 */
#include <optional>

#include <gtest/gtest.h>
#include <QJsonArray>
#include <QJsonObject>

#include "json-utils.h"

namespace {

// Because the code starts at -1 and the flag at false, the expectation fails unless this call both
// wrote a code and set the flag exactly when that code is nonzero.
int check(const QJsonValue& value, QJsonValue::Type type, std::optional<QJsonValue> min = std::nullopt,
          std::optional<QJsonValue> max = std::nullopt, QList<QJsonValue> allowed = {}, bool integer = false)
{
    bool failed = false;
    int code = -1;
    validateJsonValue(value, failed, &code, type, min, max, allowed, integer);
    EXPECT_EQ(failed, code != 0);
    return code;
}

} // namespace

TEST(UtilsQtValidateJson, NumberRules)
{
    const QJsonValue lo(1100), hi(30000);
    const QList<QJsonValue> zero{QJsonValue(0)};
    // Every row uses the bounds 1100 to 30000 with 0 as the only allowed value, and `integer`
    // decides whether a fraction such as 1100.5 is refused.
    const struct {
        double value;
        bool integer;
        int code;
    } cases[] = {
        {0, true, 0},           // allowed before bounds
        {1099, true, 2},        {30001, true, 3},       {1100, true, 0},       {30000, true, 0},
        {1100.5, true, 4},      {1100.5, false, 0},     {0.25, true, 4},       {-0.5, true, 4},
        {4294967296.0 + 1200, true, 4},                 // whole but outside 32 bits
        {1e300, true, 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(c.value, QJsonValue::Double, lo, hi, zero, c.integer), c.code) << c.value;

    // Allowed values pass whatever the bounds and integer-ness.
    EXPECT_EQ(check(0.5, QJsonValue::Double, lo, hi, {QJsonValue(0.5)}, true), 0);
    // -2147483648 passes as an integer and 2147483648 fails, so an integer must fit the signed
    // 32-bit range as well as be whole.
    EXPECT_EQ(check(-2147483648.0, QJsonValue::Double, std::nullopt, std::nullopt, {}, true), 0);
    EXPECT_EQ(check(2147483648.0, QJsonValue::Double, std::nullopt, std::nullopt, {}, true), 4);
}

TEST(UtilsQtValidateJson, TypesNullsAndStickyFlag)
{
    EXPECT_EQ(check(5, QJsonValue::String), 1);
    // Where Null is required, both Null and Undefined are accepted, but a Bool is refused.
    EXPECT_EQ(check(QJsonValue(QJsonValue::Null), QJsonValue::Null), 0);
    EXPECT_EQ(check(QJsonValue(QJsonValue::Undefined), QJsonValue::Null), 0);
    EXPECT_EQ(check(false, QJsonValue::Null), 5);
    EXPECT_EQ(check(QJsonArray{}, QJsonValue::Array), 0);
    EXPECT_EQ(check("x", QJsonValue::String, std::nullopt, std::nullopt, {QJsonValue("x")}), 0);

    // The flag only gathers failures: after a wrong type, a later valid value leaves it true while
    // the code is overwritten with 0.
    bool failed = false;
    int code = -1;
    validateJsonValue(5, failed, &code, QJsonValue::String);
    EXPECT_TRUE(failed);
    validateJsonValue("ok", failed, &code, QJsonValue::String);
    EXPECT_TRUE(failed);
    EXPECT_EQ(code, 0);
    validateJsonValue("ok", failed, nullptr, QJsonValue::Bool);  // a null code pointer is fine
}

TEST(UtilsQtToJsonString, CompactOneMemberObject)
{
    // A value without a key is wrapped under the key "value", and the output is compact, with no
    // spaces or newlines.
    EXPECT_EQ(toJsonString(QJsonValue(5)), "{\"value\":5}");
    EXPECT_EQ(toJsonString(QStringLiteral("Button"), QJsonValue(3)), "{\"Button\":3}");
    EXPECT_EQ(toJsonString(QStringLiteral("Reaction code"), QJsonObject{{"a", QJsonArray{1, 2}}}),
              "{\"Reaction code\":{\"a\":[1,2]}}");
    // The expected text holds the non-ASCII character as it is, so toJsonString must not escape
    // it.
    EXPECT_EQ(toJsonString(QStringLiteral("k"), QStringLiteral("\u00e9")), QStringLiteral("{\"k\":\"\u00e9\"}"));
    // A missing member: QJsonObject::value gives undefined, which Qt would leave out.
    EXPECT_EQ(toJsonString(QJsonObject().value("button")), "{\"value\":null}");
    // An explicit key does not change the rule that undefined is written as null.
    EXPECT_EQ(toJsonString(QStringLiteral("Button"), QJsonValue(QJsonValue::Undefined)), "{\"Button\":null}");
}
