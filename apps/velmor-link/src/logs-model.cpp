/*
 * Turns each added log text into one HTML row and keeps the rows for a list view. add splits the
 * text into runs of shown and unshown characters, escapes the shown runs and writes the others as
 * hex codes, with a warning's colour wrapped around the whole row. It then appends the row between
 * beginInsertRows and endInsertRows so that views learn of it.
 */
#include "logs-model.h"

#include <cassert>

#include <QStringList>
#include <QtQml/qqml.h>

namespace {

// Qt counts line and paragraph separators as printable; in a one-line row they are not.
bool isShownAsText(QChar c)
{
    return c.isPrint() && c.category() != QChar::Separator_Line && c.category() != QChar::Separator_Paragraph;
}

const QString warnOpen = QStringLiteral("<font color='chocolate'>");
const QString warnClose = QStringLiteral("</font>");

// Control characters would vanish or break the view's layout; they are shown by code.
QString codesOf(const QString& run)
{
    QString codes;
    // Each character becomes 0x and two upper-case hex digits, so a tab gives 0x09; any code above
    // 0xFF is written as 0x00.
    for (const QChar c : run)
        codes += QStringLiteral("0x") +
                 QString::number(c.unicode() <= 0xFF ? c.unicode() : 0, 16).rightJustified(2, QLatin1Char('0')).toUpper();
    return QStringLiteral("<b><font color='blueviolet'>") + codes + QStringLiteral("</font></b>");
}

} // namespace

struct LogsModel::impl_t {
    QStringList rows;
};

LogsModel::LogsModel(QObject* parent) : QAbstractListModel(parent)
{
    initImpl();
}

LogsModel::~LogsModel() = default;

void LogsModel::initImpl()
{
    assert(!_impl);
    _impl = std::make_unique<impl_t>();
}

LogsModel::impl_t& LogsModel::impl() const
{
    assert(_impl);
    return *_impl;
}

int LogsModel::rowCount(const QModelIndex&) const
{
    return impl().rows.size();
}

QVariant LogsModel::data(const QModelIndex& index, int role) const
{
    // Any other role, or a row past the end, gives an empty QVariant.
    if (!index.isValid() || role != valueRole || index.row() >= impl().rows.size())
        return {};
    return impl().rows.at(index.row());
}

QHash<int, QByteArray> LogsModel::roleNames() const
{
    return {{valueRole, QByteArrayLiteral("valueRole")}};
}

void LogsModel::add(const QString& text, bool warn)
{
    if (text.isEmpty())
        return;

    QString row;
    if (warn)
        row += warnOpen;
    int start = 0;
    // Example: "ab\tc" gives three runs, "ab" escaped, "\t" as 0x09 and "c" escaped.
    while (start < text.size()) {
        const bool printable = isShownAsText(text.at(start));
        int end = start + 1;
        while (end < text.size() && isShownAsText(text.at(end)) == printable)
            ++end;
        const QString run = text.mid(start, end - start);
        if (printable)
            row += run.toHtmlEscaped();
        else if (warn)
            row += warnClose + codesOf(run) + warnOpen;
        else
            row += codesOf(run);
        start = end;
    }
    if (warn)
        row += warnClose;

    // The new row goes at the end, so the first and last inserted index are both the old count.
    const int at = impl().rows.size();
    beginInsertRows(QModelIndex(), at, at);
    impl().rows.append(row);
    endInsertRows();
}

void LogsModel::registerQmlType(const char* uri)
{
    qmlRegisterUncreatableType<LogsModel>(uri, 1, 0, "LogsModel", QStringLiteral("Is instantiated only in C++"));
}
