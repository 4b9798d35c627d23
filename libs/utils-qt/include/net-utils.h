#pragma once

#include <QHostAddress>
#include <QString>

// A socket that listens on every address reports IPv4 peers in their IPv6-mapped form
// (::ffff:a.b.c.d); peers are compared, allowed and shown as plain IPv4.
QHostAddress plainPeerAddress(const QHostAddress& address);

// A peer's address text (from JSON, where "1.2.3.4\u0000junk" is one string) checked as
// a whole dotted quad.
bool isValidIPv4(const QString& text);
