#include <gtest/gtest.h>

#include <QSignalSpy>

#include "logs-model.h"
#include "test-support.h"

namespace {

QString row(const LogsModel& model, int i)
{
    return model.data(model.index(i), LogsModel::valueRole).toString();
}

TEST(LogsModel, RowsAreHtmlWithVisibleControlCodes)
{
    testsupport::ensureApp();
    struct Case {
        QString text;
        bool warn;
        QString row;
    };
    const Case cases[] = {
        {"abc", false, "abc"},
        {"a<b", false, "a&lt;b"},
        {"say \"x\" & go>", false, "say &quot;x&quot; &amp; go&gt;"},
        {"line\r\n", false, "line<b><font color='blueviolet'>0x0D0x0A</font></b>"},
        {QString("x\t"), true,
         "<font color='chocolate'>x</font><b><font color='blueviolet'>0x09</font></b><font color='chocolate'></font>"},
        {QString("\x1b[1m") + QChar(0x2028), false,
         "<b><font color='blueviolet'>0x1B</font></b>[1m<b><font color='blueviolet'>0x00</font></b>"},
        {QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac"), false, QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac")},
    };
    LogsModel model;
    for (const auto& c : cases)
        model.add(c.text, c.warn);
    ASSERT_EQ(model.rowCount(), int(std::size(cases)));
    for (int i = 0; i < int(std::size(cases)); ++i)
        EXPECT_EQ(row(model, i), cases[i].row) << i;
}

TEST(LogsModel, EmptyTextAddsNothingAndOnlyTheValueRoleAnswers)
{
    testsupport::ensureApp();
    LogsModel model;
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    model.add("");
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(inserted.size(), 0);

    model.add("one");
    model.add("two");
    ASSERT_EQ(inserted.size(), 2);
    EXPECT_EQ(inserted[1][1].toInt(), 1); // appended at the old row count
    EXPECT_EQ(inserted[1][2].toInt(), 1);
    EXPECT_FALSE(model.data(model.index(0), Qt::DisplayRole).isValid());
    EXPECT_FALSE(model.data(model.index(5), LogsModel::valueRole).isValid());
    EXPECT_EQ(model.data(model.index(1), 256).toString(), "two");
    EXPECT_EQ(model.roleNames(), (QHash<int, QByteArray>{{256, "valueRole"}}));
}

} // namespace
