#include "multi-binding.h"

#include <QScopedValueRollback>
#include <QtQml>

#include "bound-property.h"

MultiBinding::MultiBinding(QQuickItem* parent)
    : QQuickItem(parent)
{
}

void MultiBinding::registerQmlType(const char* uri)
{
    qmlRegisterType<MultiBinding>(uri, 1, 0, "MultiBinding");
}

QVariant MultiBinding::value() const
{
    return m_value;
}

bool MultiBinding::updating() const
{
    return m_updating;
}

void MultiBinding::setValue(const QVariant& value, BoundProperty* source)
{
    {
        // A rollback rather than a plain reset keeps an outer update marked when a
        // property's change handler sets the value again from inside this loop.
        QScopedValueRollback<bool> updating(m_updating, true);
        const auto children = childItems();
        for (QQuickItem* item : children) {
            if (auto* child = qobject_cast<BoundProperty*>(item))
                child->write(value, false);
        }
    }
    if (m_value == value)
        return;
    m_value = value;
    emit valueChanged(value, source);
}

void MultiBinding::componentComplete()
{
    QQuickItem::componentComplete();
    const auto children = childItems();
    if (children.isEmpty())
        return;
    for (QQuickItem* item : children) {
        if (auto* child = qobject_cast<BoundProperty*>(item)) {
            child->connectToProperty();
            connect(child, &BoundProperty::changed, this, [this, child] { onChanged(child); });
        }
    }
    // The first pair's current value becomes the binding's value.
    if (auto* first = qobject_cast<BoundProperty*>(children.first()))
        onChanged(first);
}

void MultiBinding::onChanged(BoundProperty* child)
{
    if (!child->notifyWhen()) {
        child->setPending(true);
        return;
    }
    if (m_updating || !child->object())
        return;
    setValue(child->read(), child);
}
