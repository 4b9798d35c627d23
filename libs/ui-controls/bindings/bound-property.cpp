/*
 * BoundProperty is a QML item that names one property of another object by object and property
 * name, and reads and writes it through a fresh QQmlProperty each time. An optional transformer
 * converts on the way in (transform) and on the way out (transformBack, which also gets the
 * current raw value). The item follows the target's destruction and forwards the property's notify
 * signal as changed(). A change held back while notifyWhen is off is emitted once notifications
 * are turned on again. When the transformer is swapped or updates itself, the value is read before
 * and written back after, so the bound value stays the same. refresh force-writes the value of the
 * parent MultiBinding.
 */
#include "bound-property.h"

#include <QtDebug>
#include <QtQml>

#include "multi-binding.h"

BoundProperty::BoundProperty(QQuickItem* parent)
    : QQuickItem(parent)
{
}

void BoundProperty::registerQmlType(const char* uri)
{
    // Registered as BoundProperty at version 1.0 under the given uri.
    qmlRegisterType<BoundProperty>(uri, 1, 0, "BoundProperty");
}

QObject* BoundProperty::object() const
{
    return m_object;
}

QString BoundProperty::propertyName() const
{
    return m_propertyName;
}

bool BoundProperty::updateWhen() const
{
    return m_updateWhen;
}

bool BoundProperty::notifyWhen() const
{
    return m_notifyWhen;
}

AbstractTransformer* BoundProperty::transformer() const
{
    return m_transformer;
}

QVariant BoundProperty::savedValue() const
{
    return m_savedValue;
}

bool BoundProperty::pending() const
{
    return m_pending;
}

void BoundProperty::setPending(bool pending)
{
    m_pending = pending;
}

QQmlProperty BoundProperty::accessProperty() const
{
    QQmlProperty property(m_object, m_propertyName);
    // Only a non-empty name that cannot be resolved is warned about. An empty name fails silently.
    if (!property.isValid() && !m_propertyName.isEmpty())
        qWarning() << "Can't access property" << m_propertyName;
    return property;
}

QVariant BoundProperty::read() const
{
    if (!m_object)
        return {};
    const QQmlProperty property = accessProperty();
    if (!property.isValid())
        return {};
    const QVariant value = property.read();
    // The value is returned through the transformer when there is one. With no object, or with an
    // invalid property, an empty QVariant comes back.
    return m_transformer ? m_transformer->transform(value) : value;
}

void BoundProperty::write(const QVariant& value, bool force)
{
    if (!m_object)
        return;
    QQmlProperty property = accessProperty();
    if (!property.isValid())
        return;
    // Without force, nothing is written when updates are off or when the value as read back
    // already equals the new one, which also prevents a write from echoing back through changed().
    if (!force && (!m_updateWhen || read() == value))
        return;
    property.write(m_transformer ? m_transformer->transformBack(value, property.read()) : value);
}

void BoundProperty::setObject(QObject* object)
{
    if (m_object == object)
        return;
    if (m_object)
        disconnect(m_object, nullptr, this, nullptr);
    m_object = object;
    if (object)
        connect(object, &QObject::destroyed, this, &BoundProperty::onObjectDestroyed);
    emit objectChanged(object);
}

void BoundProperty::onObjectDestroyed()
{
    m_object = nullptr;
    emit objectChanged(nullptr);
}

void BoundProperty::setPropertyName(const QString& propertyName)
{
    if (m_propertyName == propertyName)
        return;
    m_propertyName = propertyName;
    emit propertyNameChanged(propertyName);
}

void BoundProperty::setUpdateWhen(bool updateWhen)
{
    if (m_updateWhen == updateWhen)
        return;
    m_updateWhen = updateWhen;
    emit updateWhenChanged(updateWhen);
}

void BoundProperty::setNotifyWhen(bool notifyWhen)
{
    if (m_notifyWhen == notifyWhen)
        return;
    m_notifyWhen = notifyWhen;
    // The change held back while notifications were off is delivered now.
    if (notifyWhen && m_pending) {
        m_pending = false;
        emit changed();
    }
    emit notifyWhenChanged(notifyWhen);
}

void BoundProperty::setTransformer(AbstractTransformer* transformer)
{
    if (m_transformer == transformer)
        return;
    // Read through the old transformer before the swap, so the value written below is the one it
    // produced.
    const QVariant kept = read();
    if (m_transformer)
        disconnect(m_transformer, nullptr, this, nullptr);
    m_transformer = transformer;
    if (transformer) {
        connect(transformer, &AbstractTransformer::beforeTransformerUpdated, this,
                &BoundProperty::onBeforeTransformerUpdated);
        connect(transformer, &AbstractTransformer::afterTransformerUpdated, this,
                &BoundProperty::onAfterTransformerUpdated);
    }
    // The property is rewritten so that it shows the same bound value through the new conversion.
    write(kept, false);
    emit transformerChanged(transformer);
}

void BoundProperty::onBeforeTransformerUpdated()
{
    // Keeps the value as the transformer shows it before its settings change.
    m_savedValue = read();
}

void BoundProperty::onAfterTransformerUpdated()
{
    // Written back through the updated transformer. An equal value is not written again.
    write(m_savedValue, false);
}

void BoundProperty::connectPropertyNotify()
{
    if (!m_object)
        return;
    const QQmlProperty property(m_object, m_propertyName);
    // Properties without a notify signal never cause changed().
    if (property.hasNotifySignal())
        property.connectNotifySignal(this, SIGNAL(changed()));
}

void BoundProperty::connectToProperty()
{
    connectPropertyNotify();
    // Each call adds another handler, so calling it twice would emit changed twice for every
    // object change.
    connect(this, &BoundProperty::objectChanged, this, [this] {
        connectPropertyNotify();
        emit changed();
    });
}

void BoundProperty::refresh()
{
    auto* multibinding = qobject_cast<MultiBinding*>(parent());
    Q_ASSERT(multibinding);
    // Release builds have no assertion: a stray pair writes nothing rather than crash.
    if (!multibinding)
        return;
    // Force writes even with updateWhen off and even when the value is unchanged.
    write(multibinding->value(), true);
}
