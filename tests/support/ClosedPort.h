#pragma once

#include <QHostAddress>
#include <QTcpServer>

// A loopback port nothing listens on: bound a moment ago, then let go.
inline quint16 ClosedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}
