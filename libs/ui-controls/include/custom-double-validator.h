#pragma once

#include <QDoubleValidator>

// A number validator for QML fields that refuses the comma, trims surplus leading zeros
// and, for steps below 1, rounds the typed fraction down to the step. Numbers are read
// and written in the C locale whatever the user's locale, so "0.5" means the same on
// every machine.
class CustomDoubleValidator : public QDoubleValidator {
    Q_OBJECT
    Q_PROPERTY(double step READ step WRITE setStep NOTIFY stepChanged)

public:
    explicit CustomDoubleValidator(QObject* parent = nullptr);

    static void registerQmlType(const char* uri);

    double step() const;
    void setStep(double step);

    State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;

    // Trims surplus leading zeros and rounds the fraction down to the step; an empty
    // text becomes the bottom. True when leading zeros were trimmed (and, as the
    // cursor rule relies on, for a text that starts with ".").
    bool normalize(QString& text) const;

signals:
    void stepChanged(double step);

private:
    void roundFractionToStep(QString& text) const;

    double m_step = 1.0;
};
