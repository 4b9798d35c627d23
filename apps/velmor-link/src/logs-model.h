#pragma once

#include <memory>

#include <QAbstractListModel>
#include <QHash>
#include <QString>

// The rows of the test window's log view: each row is a log line already turned into
// HTML, warnings in colour and control characters as visible codes. Append-only.
// Main thread only, like every model that views read.
class LogsModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Roles { valueRole = Qt::UserRole };

    explicit LogsModel(QObject* parent = nullptr);
    ~LogsModel() override;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // An empty text adds nothing.
    void add(const QString& text, bool warn = false);

    static void registerQmlType(const char* uri);

private:
    struct impl_t;

    void initImpl();
    impl_t& impl() const;

    std::unique_ptr<impl_t> _impl;
};
