#pragma once

#include <QHostAddress>
#include <QTcpServer>

// A loopback port with nothing listening on it (free a moment ago; nothing
// of the test run listens there afterwards).
inline quint16 closedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}
