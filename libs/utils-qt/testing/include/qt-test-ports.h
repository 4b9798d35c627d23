#pragma once

#include <QHostAddress>
#include <QTcpServer>

namespace QtTestLoop {

// A TCP port that was free a moment ago, for code that only takes explicit ports.
inline quint16 freeTcpPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::Any, 0);
    return probe.serverPort();
}

} // namespace QtTestLoop
