#include "custom-int-validator.h"

#include <QLocale>
#include <QtQml>

CustomIntValidator::CustomIntValidator(QObject* parent)
    : QIntValidator(parent)
{
    setLocale(QLocale::c());
}

void CustomIntValidator::registerQmlType(const char* uri)
{
    qmlRegisterType<CustomIntValidator>(uri, 1, 0, "CustomIntValidator");
}

QValidator::State CustomIntValidator::validate(QString& input, int& pos) const
{
    // ASCII digits only: other scripts' digits are digits to Qt, and the C locale would
    // then turn them into a number the user cannot read back.
    for (const QChar c : qAsConst(input)) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return Invalid;
    }
    if (input.startsWith(QLatin1String("00")))
        return Invalid;
    return QIntValidator::validate(input, pos);
}
