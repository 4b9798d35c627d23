#pragma once

#include <QObject>
#include <QVariant>

// Converts between a watched property's own value and the value that a MultiBinding
// shares among its pairs. A subclass emits beforeTransformerUpdated() before it changes
// its conversion and afterTransformerUpdated() after, so that the BoundProperty using it
// can keep the bound value and rewrite the property through the new conversion.
class AbstractTransformer : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Property value -> bound value.
    virtual QVariant transform(const QVariant& value) const = 0;
    // Bound value -> property value; the property's current value is given for
    // conversions that keep part of it.
    virtual QVariant transformBack(const QVariant& value, const QVariant& currentValue) const = 0;

signals:
    void beforeTransformerUpdated();
    void afterTransformerUpdated();
};
