#pragma once

#include <QIntValidator>

// An integer validator for QML fields that accepts plain digits only: no sign, no
// group separators and no leading "00". Numbers are read in the C locale whatever the
// user's locale.
class CustomIntValidator : public QIntValidator {
    Q_OBJECT

public:
    explicit CustomIntValidator(QObject* parent = nullptr);

    static void registerQmlType(const char* uri);

    State validate(QString& input, int& pos) const override;
};
