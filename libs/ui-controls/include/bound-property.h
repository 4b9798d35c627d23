#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlProperty>
#include <QQuickItem>
#include <QString>
#include <QVariant>

#include "abstract-transformer.h"

// One (object, property) pair of a MultiBinding, declared as its child item in QML.
// Main thread only, like every QML object.
class BoundProperty : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(QObject* object READ object WRITE setObject NOTIFY objectChanged)
    Q_PROPERTY(QString propertyName READ propertyName WRITE setPropertyName NOTIFY propertyNameChanged)
    Q_PROPERTY(bool updateWhen READ updateWhen WRITE setUpdateWhen NOTIFY updateWhenChanged)
    Q_PROPERTY(bool notifyWhen READ notifyWhen WRITE setNotifyWhen NOTIFY notifyWhenChanged)
    Q_PROPERTY(AbstractTransformer* transformer READ transformer WRITE setTransformer NOTIFY transformerChanged)

public:
    explicit BoundProperty(QQuickItem* parent = nullptr);

    static void registerQmlType(const char* uri);

    QObject* object() const;
    QString propertyName() const;
    bool updateWhen() const;
    bool notifyWhen() const;
    AbstractTransformer* transformer() const;
    QVariant savedValue() const;
    bool pending() const;
    void setPending(bool pending);

    // The pair's bound value: the property's value passed through the transformer.
    QVariant read() const;
    // Writes a bound value to the property; unless forced, only when updateWhen allows
    // it and the property does not already hold it.
    void write(const QVariant& value, bool force);

    void connectPropertyNotify();
    // Also follows later changes of the watched object: the new object's notify signal
    // is connected and its value is reported as a change.
    void connectToProperty();

    // Writes the parent MultiBinding's value to the property, even when updateWhen is false.
    Q_INVOKABLE void refresh();

public slots:
    void setObject(QObject* object);
    void setPropertyName(const QString& propertyName);
    void setUpdateWhen(bool updateWhen);
    void setNotifyWhen(bool notifyWhen);
    void setTransformer(AbstractTransformer* transformer);

signals:
    void objectChanged(QObject* object);
    void propertyNameChanged(const QString& propertyName);
    void updateWhenChanged(bool updateWhen);
    void transformerChanged(AbstractTransformer* transformer);
    void changed();
    void notifyWhenChanged(bool notifyWhen);

private slots:
    void onBeforeTransformerUpdated();
    void onAfterTransformerUpdated();

private:
    // The watched property, or an invalid one (with a warning when a name is set).
    QQmlProperty accessProperty() const;
    void onObjectDestroyed();

    QPointer<QObject> m_object;
    QString m_propertyName;
    bool m_updateWhen = true;
    bool m_notifyWhen = true;
    QPointer<AbstractTransformer> m_transformer;
    QVariant m_savedValue;
    bool m_pending = false;
};
