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
    for (const QChar c : qAsConst(input)) {
        if (!c.isDigit())
            return Invalid;
    }
    if (input.startsWith(QLatin1String("00")))
        return Invalid;
    return QIntValidator::validate(input, pos);
}
