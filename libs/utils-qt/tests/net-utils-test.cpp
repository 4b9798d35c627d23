#include <gtest/gtest.h>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include "net-utils.h"

// The whole tree is built so that Qt refuses a connection that would narrow an argument
// (a qint64 signal to an int slot); without the definition such a connect compiles.
#ifndef QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
#error "QT_NO_NARROWING_CONVERSIONS_IN_CONNECT must be defined for every target"
#endif

TEST(NetUtils, AddressTextIsCheckedWhole)
{
    const struct {
        QString text;
        bool valid;
    } cases[] = {
        {"192.168.1.20", true},
        {QStringLiteral("1.2.3.4") + QChar(0) + "junk", false},
        {QStringLiteral("1.2.3.4") + QChar(0), false},
        {QStringLiteral("1.2.3.\u0664"), false},  // a digit, but not an ASCII one
        {"1.2.3", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isValidIPv4(c.text), c.valid) << c.text.toStdString();
}

TEST(NetUtils, PlainPeerAddress)
{
    EXPECT_EQ(plainPeerAddress(QHostAddress("::ffff:10.0.0.7")), QHostAddress("10.0.0.7"));
    EXPECT_EQ(plainPeerAddress(QHostAddress("10.0.0.7")).protocol(), QAbstractSocket::IPv4Protocol);
    EXPECT_EQ(plainPeerAddress(QHostAddress("::1")), QHostAddress("::1"));
}
