/*
 * Test helpers: a ScaleTransformer that converts by a factor, a QtWarnings guard that captures Qt
 * warnings into one file-wide list while it lives, and functions that load QML text and find, read
 * and write objects by objectName, reporting failures through gtest.
 */
#include "qml-test-support.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlProperty>
#include <QUrl>

void ScaleTransformer::setFactor(double factor)
{
    // Emitting before and after the change lets a pair read its bound value with the old factor
    // and rewrite the property with the new one.
    emit beforeTransformerUpdated();
    m_factor = factor;
    emit afterTransformerUpdated();
}

QVariant ScaleTransformer::transform(const QVariant& value) const
{
    return value.toDouble() * m_factor;
}

QVariant ScaleTransformer::transformBack(const QVariant& value, const QVariant&) const
{
    return value.toDouble() / m_factor;
}

namespace {
// Shared by every QtWarnings, which is why they cannot nest: an inner one's destructor clears the
// outer one's lines.
QStringList warnings;

// Other message types are dropped, not passed on to the previous handler.
void collect(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtWarningMsg)
        warnings.append(message);
}
} // namespace

QtWarnings::QtWarnings()
    : m_previous(qInstallMessageHandler(collect))
{
    warnings.clear();
}

QtWarnings::~QtWarnings()
{
    qInstallMessageHandler(m_previous);
    warnings.clear();
}

QStringList QtWarnings::lines() const
{
    return warnings;
}

int QtWarnings::count(const QString& text) const
{
    return static_cast<int>(std::count_if(warnings.cbegin(), warnings.cend(),
                                          [&](const QString& line) { return line.contains(text); }));
}

std::unique_ptr<QObject> loadQml(QQmlEngine& engine, const QByteArray& qml)
{
    QQmlComponent component(&engine);
    component.setData(qml, QUrl());
    std::unique_ptr<QObject> root(component.create());
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a void function.
    EXPECT_TRUE(root) << component.errorString().toStdString();
    return root;
}

QObject* child(QObject* root, const char* objectName)
{
    auto* found = root->findChild<QObject*>(QString::fromLatin1(objectName));
    EXPECT_TRUE(found) << "no object named " << objectName;
    return found;
}

QVariant prop(QObject* root, const char* objectName, const char* property)
{
    QObject* object = child(root, objectName);
    return object ? QQmlProperty::read(object, QString::fromLatin1(property)) : QVariant();
}

void setProp(QObject* root, const char* objectName, const char* property, const QVariant& value)
{
    QObject* object = child(root, objectName);
    ASSERT_TRUE(object);
    ASSERT_TRUE(QQmlProperty::write(object, QString::fromLatin1(property), value))
        << objectName << "." << property;
}
