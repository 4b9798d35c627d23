#pragma once

#include <memory>

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtGlobal>

#include "abstract-transformer.h"

// Multiplies the property value by `factor` to get the bound value. Changing the factor
// announces itself the way a transformer must, so pairs keep their bound value.
class ScaleTransformer : public AbstractTransformer {
    Q_OBJECT
    Q_PROPERTY(double factor READ factor WRITE setFactor)

public:
    using AbstractTransformer::AbstractTransformer;

    double factor() const { return m_factor; }
    void setFactor(double factor);

    QVariant transform(const QVariant& value) const override;
    QVariant transformBack(const QVariant& value, const QVariant& currentValue) const override;

private:
    double m_factor = 1.0;
};

// Collects Qt's warnings while it lives (main thread only; not nestable).
class QtWarnings {
public:
    QtWarnings();
    ~QtWarnings();
    QtWarnings(const QtWarnings&) = delete;
    QtWarnings& operator=(const QtWarnings&) = delete;

    QStringList lines() const;
    // How many warnings contain the text.
    int count(const QString& text) const;

private:
    QtMessageHandler m_previous;
};

// Builds a QML document from text; fails the running test (and returns null) on errors.
std::unique_ptr<QObject> loadQml(QQmlEngine& engine, const QByteArray& qml);

// The object of that objectName below root; fails the running test when missing.
QObject* child(QObject* root, const char* objectName);

QVariant prop(QObject* root, const char* objectName, const char* property);
void setProp(QObject* root, const char* objectName, const char* property, const QVariant& value);
