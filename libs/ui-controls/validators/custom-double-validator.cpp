#include "custom-double-validator.h"

#include <cmath>

#include <QLocale>
#include <QtDebug>
#include <QtQml>

CustomDoubleValidator::CustomDoubleValidator(QObject* parent)
    : QDoubleValidator(parent)
{
    setLocale(QLocale::c());
}

void CustomDoubleValidator::registerQmlType(const char* uri)
{
    qmlRegisterType<CustomDoubleValidator>(uri, 1, 0, "CustomDoubleValidator");
}

double CustomDoubleValidator::step() const
{
    return m_step;
}

void CustomDoubleValidator::setStep(double step)
{
    qWarning("Floating point comparison needs context sanity check");
    if (qFuzzyCompare(step, m_step))
        return;
    m_step = step;
    emit stepChanged(step);
}

QValidator::State CustomDoubleValidator::validate(QString& input, int& pos) const
{
    if (input.contains(QLatin1Char(',')))
        return Invalid;
    // The cursor moves with the text that normalizing removed in front of it.
    const auto normalizeKeepingCursor = [&] {
        const int before = input.size();
        if (normalize(input))
            pos = qBound(0, pos + input.size() - before, input.size());
    };
    if (input.startsWith(QLatin1Char('0')))
        normalizeKeepingCursor();
    if (m_step < 1.0)
        normalizeKeepingCursor();
    if (input == QLatin1String("0"))
        pos = 1;
    return QDoubleValidator::validate(input, pos);
}

void CustomDoubleValidator::fixup(QString& input) const
{
    normalize(input);
}

bool CustomDoubleValidator::normalize(QString& text) const
{
    if (text.isEmpty() || text == QLatin1String(".")) {
        text = QString::number(bottom(), 'g', 6);
        return false;
    }

    int zeros = 0;
    while (zeros < text.size() && text.at(zeros) == QLatin1Char('0'))
        ++zeros;
    // One zero stays in front of a "." and when the text is nothing but zeros. A text
    // that starts with "." counts as changed although nothing is removed.
    const bool keepOne = zeros == text.size() || text.at(zeros) == QLatin1Char('.');
    const int surplus = zeros - (keepOne ? 1 : 0);
    if (surplus > 0)
        text.remove(0, surplus);

    if (m_step < 1.0)
        roundFractionToStep(text);

    QDoubleValidator::fixup(text);
    return surplus != 0;
}

void CustomDoubleValidator::roundFractionToStep(QString& text) const
{
    const int dot = text.indexOf(QLatin1Char('.'));
    if (dot < 0)
        return;
    const QString digits = text.mid(dot + 1);
    // More digits than this could overflow the rounding below; such a fraction is left alone.
    constexpr int maxDigits = 18;
    if (digits.isEmpty() || digits.size() > maxDigits)
        return;
    for (const QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return;
    }
    const qint64 fraction = digits.toLongLong();

    // The step in units of the last decimal. Below 1 or not finite (Qt's default of 1000
    // decimals) it cannot be divided by. A product like 0.29 * 100 lands just below 29
    // and is snapped back so that truncating it does not lose a whole unit.
    double unit = m_step * std::pow(10.0, decimals());
    if (!std::isfinite(unit) || unit < 1.0)
        return;
    if (qFuzzyCompare(unit, std::round(unit)))
        unit = std::round(unit);
    const qint64 rounded = unit > static_cast<double>(fraction)
        ? 0
        : static_cast<qint64>(static_cast<double>(fraction / static_cast<qint64>(unit)) * unit);
    if (rounded == fraction)
        return;
    // The fraction keeps its width, so the zeros of 1.05 are not lost.
    text = text.left(dot + 1) + QString::number(rounded).rightJustified(digits.size(), QLatin1Char('0'));
}
