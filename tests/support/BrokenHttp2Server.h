#pragma once

#include <QFile>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>

#include "LoopbackHttpServer.h"

// An https server on 127.0.0.1 that offers only HTTP/2 in its TLS handshake, then answers
// whatever it is sent with bytes that are neither HTTP/2 nor HTTP/1.1. It keeps what it
// received, so a test can tell which protocol the client spoke.
class BrokenHttp2Server : public QTcpServer {
public:
    using QTcpServer::QTcpServer;

    bool listenOnLoopback() { return listen(QHostAddress::LocalHost, 0); }
    QString url() const { return QStringLiteral("https://127.0.0.1:%1").arg(serverPort()); }
    int connections() const { return m_connections; }
    const QByteArray& received() const { return m_received; }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        ++m_connections;
        QSslConfiguration tls = socket->sslConfiguration();
        tls.setLocalCertificate(QSslCertificate::fromPath(LoopbackHttpServer::testCertificate(
                                                              QStringLiteral("server.crt")))
                                    .value(0));
        QFile key(LoopbackHttpServer::testCertificate(QStringLiteral("server.key")));
        if (key.open(QIODevice::ReadOnly))
            tls.setPrivateKey(QSslKey(&key, QSsl::Rsa));
        tls.setAllowedNextProtocols({QSslConfiguration::ALPNProtocolHTTP2});
        socket->setSslConfiguration(tls);
        // Once the client has spoken: a SETTINGS frame one byte long, which HTTP/2 forbids.
        connect(socket, &QSslSocket::readyRead, socket, [this, socket] {
            m_received += socket->readAll();
            socket->write(QByteArray("\x00\x00\x01\x04\x00\x00\x00\x00\x00\x00", 10));
        });
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        socket->startServerEncryption();
    }

private:
    int m_connections = 0;
    QByteArray m_received;
};
