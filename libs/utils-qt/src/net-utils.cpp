/*
 * Unwraps IPv4-mapped IPv6 peer addresses to plain IPv4 and checks QString text as a dotted quad.
 */
#include "net-utils.h"

#include <QByteArray>

#include "utils.h"

QHostAddress plainPeerAddress(const QHostAddress& address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}

bool isValidIPv4(const QString& text)
{
    // The text is checked as UTF-8 bytes with an explicit length, so an embedded NUL stays part of
    // the text and a non-ASCII digit becomes bytes that are not '0' to '9'.
    const QByteArray bytes = text.toUtf8();
    return isValidIPv4(bytes.constData(), size_t(bytes.size()));
}
