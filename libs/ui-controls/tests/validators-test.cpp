/*
 * Tests CustomIntValidator and CustomDoubleValidator: table-driven cases for validate, normalize
 * and fixup, the step setter's warning and notification, reading numbers in the C locale under a
 * German default, and both validators attached to QML TextInputs. States are compared through
 * stateName so failures print readable names.
 */
#include <limits>

#include <gtest/gtest.h>

#include <QLocale>
#include <QQmlEngine>

#include "custom-double-validator.h"
#include "custom-int-validator.h"
#include "qml-test-support.h"

namespace {

const char* stateName(QValidator::State state)
{
    switch (state) {
    case QValidator::Invalid: return "Invalid";
    case QValidator::Intermediate: return "Intermediate";
    case QValidator::Acceptable: return "Acceptable";
    }
    // Reached only for a value outside the three states.
    return "?";
}

TEST(CustomIntValidatorTest, AcceptsPlainDigitsOnly)
{
    struct Case {
        const char* input;
        QValidator::State expected;
    };
    // Zero may lead a number once ("0", "07") but not twice ("00", "007"); the text is never
    // rewritten, as the check after validate confirms.
    const Case cases[] = {
        {"007", QValidator::Invalid},   {"00", QValidator::Invalid},     {"-5", QValidator::Invalid},
        {"+5", QValidator::Invalid},    {"1 000", QValidator::Invalid},  {"7a", QValidator::Invalid},
        {"70", QValidator::Acceptable}, {"0", QValidator::Acceptable},   {"07", QValidator::Acceptable},
        {"", QValidator::Intermediate},
        // Group separators of any locale, and digits of other scripts.
        {"1.500", QValidator::Invalid}, {"1,500", QValidator::Invalid}, {"1'500", QValidator::Invalid},
        {"1\u00a0500", QValidator::Invalid}, {"\u0661\u0662", QValidator::Invalid},
    };
    CustomIntValidator validator;
    validator.setRange(0, 65535);
    for (const Case& c : cases) {
        QString text = QString::fromUtf8(c.input);
        int pos = text.size();
        EXPECT_STREQ(stateName(validator.validate(text, pos)), stateName(c.expected)) << c.input;
        EXPECT_EQ(text, QString::fromUtf8(c.input));
    }
}

struct NormalizeCase {
    double step;
    int decimals;
    const char* input;
    const char* expected;
    bool changed;
};

TEST(CustomDoubleValidatorTest, NormalizeTrimsZerosAndRoundsToTheStep)
{
    const int manyDecimals = 1000; // Qt's default: the step has no finite size in units of a decimal
    // Worked cases: with step 0.25 and 2 decimals the step is 25 hundredths, so 99 / 25 = 3 and 3
    // * 25 = 75; 0.29 * 100 computes just below 29 and is snapped to 29, so 60 becomes 58; step
    // 0.05 turns 04 into 0, padded to 1.00. ".5" reports changed though nothing is removed, and ""
    // becomes the bottom printed as "0".
    const NormalizeCase cases[] = {
        // Leading zeros.
        {1.0, manyDecimals, "0012", "12", true},
        {1.0, manyDecimals, "000", "0", true},
        {1.0, manyDecimals, "00.5", "0.5", true},
        {1.0, manyDecimals, "0", "0", false},
        {1.0, manyDecimals, "0.5", "0.5", false},
        {1.0, manyDecimals, "5", "5", false},
        {1.0, manyDecimals, ".5", ".5", true},
        {1.0, manyDecimals, "1.3", "1.3", false},
        // An empty text becomes the bottom.
        {1.0, manyDecimals, "", "0", false},
        {1.0, manyDecimals, ".", "0", false},
        // Rounding down to the step.
        {0.25, 2, "1.30", "1.25", false},
        {0.25, 2, "1.99", "1.75", false},
        {0.25, 2, "1.25", "1.25", false},
        {0.25, 2, "001.30", "1.25", true},
        {0.25, 2, "1.", "1.", false},
        {0.05, 2, "1.05", "1.05", false},
        {0.05, 2, "1.07", "1.05", false},
        {0.05, 2, "1.04", "1.00", false},
        {0.29, 2, "1.60", "1.58", false},
        // No step size to round to: not finite, below one unit, or fraction digits that
        // do not fit an integer.
        {0.5, manyDecimals, "1.3", "1.3", false},
        {0.001, 2, "1.37", "1.37", false},
        {0.5, 30, "1.1234567890123456789012", "1.1234567890123456789012", false},
    };
    QtWarnings quiet; // setStep's warning
    for (const NormalizeCase& c : cases) {
        // A fresh validator per case, so no step or decimals carry over.
        CustomDoubleValidator validator;
        validator.setBottom(0);
        validator.setDecimals(c.decimals);
        validator.setStep(c.step);
        QString text = QString::fromLatin1(c.input);
        EXPECT_EQ(validator.normalize(text), c.changed) << c.step << " " << c.input;
        EXPECT_EQ(text.toStdString(), c.expected) << c.step << " " << c.input;
    }
}

TEST(CustomDoubleValidatorTest, FixupFillsAnEmptyTextWithTheBottom)
{
    // An empty text takes the bottom, printed with up to six significant digits; "007" loses its
    // two surplus zeros.
    CustomDoubleValidator validator;
    validator.setBottom(-1.5);
    QString text;
    validator.fixup(text);
    EXPECT_EQ(text, "-1.5");
    text = "007";
    validator.fixup(text);
    EXPECT_EQ(text, "7");
}

TEST(CustomDoubleValidatorTest, ValidateNormalizesAndMovesTheCursor)
{
    struct Case {
        double step;
        const char* input;
        int pos;
        const char* expected;
        int expectedPos;
        QValidator::State state;
    };
    // Cursor traces: "0012" at 1 loses two zeros in front, 1 + 2 - 4 = -1, bounded to 0; "01.99"
    // at 5 loses one zero to 4 and rounds to 1.75 without moving; an empty text with step 0.25
    // becomes the bottom "0" with the cursor set to 1, while with step 1 it stays empty and
    // Intermediate.
    const Case cases[] = {
        {1.0, "1,5", 3, "1,5", 3, QValidator::Invalid},
        {1.0, "00.5", 4, "0.5", 3, QValidator::Acceptable},
        {1.0, "0012", 1, "12", 0, QValidator::Acceptable},
        {1.0, "000", 3, "0", 1, QValidator::Acceptable},
        {1.0, "0", 0, "0", 1, QValidator::Acceptable},
        {1.0, "", 0, "", 0, QValidator::Intermediate},
        {1.0, "-1", 2, "-1", 2, QValidator::Invalid},
        {0.25, "", 0, "0", 1, QValidator::Acceptable},
        {0.25, "1.30", 4, "1.25", 4, QValidator::Acceptable},
        {0.25, "01.99", 5, "1.75", 4, QValidator::Acceptable},
    };
    QtWarnings quiet; // setStep's warning
    for (const Case& c : cases) {
        CustomDoubleValidator validator;
        validator.setRange(0, 100, 2);
        validator.setStep(c.step);
        QString text = QString::fromLatin1(c.input);
        int pos = c.pos;
        EXPECT_STREQ(stateName(validator.validate(text, pos)), stateName(c.state)) << c.input;
        EXPECT_EQ(text.toStdString(), c.expected) << c.input;
        EXPECT_EQ(pos, c.expectedPos) << c.input;
    }
}

TEST(CustomDoubleValidatorTest, SetStepWarnsEveryTimeAndNotifiesOnlyChanges)
{
    CustomDoubleValidator validator;
    QList<double> notified;
    QObject::connect(&validator, &CustomDoubleValidator::stepChanged, [&](double step) { notified.append(step); });
    QtWarnings warnings;

    // All three calls warn; 1.0 + 1e-14 compares fuzzily equal to the current 1.0, so only 0.25 is
    // notified.
    validator.setStep(1.0);
    validator.setStep(1.0 + 1e-14);
    validator.setStep(0.25);

    EXPECT_EQ(warnings.count("Floating point comparison needs context sanity check"), 3);
    EXPECT_EQ(notified, QList<double>{0.25});
    EXPECT_EQ(validator.step(), 0.25);
}

// A locale with a decimal comma must not change what the fields accept.
TEST(ValidatorsTest, ReadNumbersInTheCLocaleWhateverTheDefault)
{
    const QLocale previous;
    // Both validators are constructed while a decimal-comma locale is the default; the checks
    // below expect each to report the C locale and accept "2.25".
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    CustomDoubleValidator real;
    real.setRange(0, 10, 2);
    CustomIntValidator integer;
    integer.setRange(0, 100000);
    QLocale::setDefault(previous);

    QString text = "2.25";
    int pos = text.size();
    EXPECT_STREQ(stateName(real.validate(text, pos)), "Acceptable");
    text = "20000";
    // pos is still 4 from the previous text, which lies within the new one.
    EXPECT_STREQ(stateName(integer.validate(text, pos)), "Acceptable");
    EXPECT_EQ(real.locale().name().toStdString(), "C");
    EXPECT_EQ(integer.locale().name().toStdString(), "C");
}

TEST(ValidatorsTest, WorkInQmlFields)
{
    QQmlEngine engine;
    QtWarnings quiet; // setStep's warning on every assignment
    auto root = loadQml(engine, R"(
import QtQuick 2.15
import UiControls 1.0

Item {
    TextInput { objectName: "port"; validator: CustomIntValidator { bottom: 0; top: 65535 } }
    TextInput {
        objectName: "ratio"
        validator: CustomDoubleValidator { bottom: 0; top: 10; decimals: 2; step: 0.25 }
    }
}
)");
    ASSERT_TRUE(root);
    QObject* port = child(root.get(), "port");
    QObject* ratio = child(root.get(), "ratio");
    ASSERT_TRUE(port && ratio);

    // The validator rejects "007", so the insert leaves the field empty.
    QMetaObject::invokeMethod(port, "insert", Q_ARG(int, 0), Q_ARG(QString, "007"));
    EXPECT_EQ(port->property("text").toString(), "");
    QMetaObject::invokeMethod(port, "insert", Q_ARG(int, 0), Q_ARG(QString, "8080"));
    EXPECT_EQ(port->property("text").toString(), "8080");
    EXPECT_TRUE(port->property("acceptableInput").toBool());

    // The field keeps the text validate rewrote: 99 hundredths round down to 75 at step 0.25.
    QMetaObject::invokeMethod(ratio, "insert", Q_ARG(int, 0), Q_ARG(QString, "1.99"));
    EXPECT_EQ(ratio->property("text").toString(), "1.75");
    EXPECT_TRUE(ratio->property("acceptableInput").toBool());
}

} // namespace
