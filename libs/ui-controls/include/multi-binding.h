#pragma once

#include <QQuickItem>
#include <QVariant>

class BoundProperty;

// Keeps the properties of its BoundProperty children in step in both directions. A
// change of one pair becomes the shared value and is written to every other pair.
// Feedback is cut three ways: changes that arrive while the binding writes are ignored,
// a pair that already holds the value is not written, and valueChanged is emitted only
// when the value changed. Passive until its component completes. Main thread only.
class MultiBinding : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(QVariant value READ value WRITE setValue NOTIFY valueChanged)

public:
    explicit MultiBinding(QQuickItem* parent = nullptr);

    static void registerQmlType(const char* uri);

    QVariant value() const;
    // source is the pair that reported the value, or null when the value was set directly.
    void setValue(const QVariant& value, BoundProperty* source = nullptr);
    bool updating() const;

signals:
    void valueChanged(const QVariant& value, BoundProperty* source);

protected:
    void componentComplete() override;

private:
    void onChanged(BoundProperty* child);

    QVariant m_value;
    bool m_updating = false;
};
