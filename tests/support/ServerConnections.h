#pragma once

#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

#include "LoopbackHttpServer.h"

// Each connection a test server takes, each one that ends and the bytes written on them, seen
// where the server listens: a relay in front would pass a close on late.
class ServerConnections : public QObject {
public:
    explicit ServerConnections(QTcpServer* listener)
    {
        // Connected after the server's own handler, which takes the new sockets first; they
        // stay the listener's children.
        connect(listener, &QTcpServer::newConnection, this, [this, listener] {
            for (QTcpSocket* socket : listener->findChildren<QTcpSocket*>()) {
                if (socket->property("counted").toBool())
                    continue;
                socket->setProperty("counted", true);
                ++m_opened;
                connect(socket, &QAbstractSocket::disconnected, this, [this] { ++m_closed; });
                connect(socket, &QAbstractSocket::bytesWritten, this,
                        [this](qint64 bytes) { m_written += bytes; });
            }
        });
    }
    explicit ServerConnections(LoopbackHttpServer& server)
        : ServerConnections(server.findChild<QTcpServer*>())
    {
    }

    int opened() const { return m_opened; }
    int closed() const { return m_closed; }
    // Bytes of answers the server handed to its sockets.
    qint64 written() const { return m_written; }

    // Closes every connection from the server's side at once.
    static void closeAll(LoopbackHttpServer& server)
    {
        for (QTcpSocket* socket : server.findChild<QTcpServer*>()->findChildren<QTcpSocket*>())
            socket->abort();
    }

private:
    int m_opened = 0;
    int m_closed = 0;
    qint64 m_written = 0;
};
