#pragma once

#include <QHostAddress>

// A socket that listens on every address reports IPv4 peers in their IPv6-mapped form
// (::ffff:a.b.c.d); peers are compared, allowed and shown as plain IPv4.
QHostAddress plainPeerAddress(const QHostAddress& address);
