#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTcpServer>

class QSslSocket;

// An https server on 127.0.0.1 that speaks only HTTP/2 (ALPN "h2") and answers every request
// with a status and a body that never ends: the given text, repeated as fast as the client's
// flow-control windows let it through. Just enough of the protocol for that: it never decodes
// the request's headers, and stops each answer by itself after maxBytes.
class Http2FloodServer : public QTcpServer {
    Q_OBJECT
public:
    explicit Http2FloodServer(QByteArray text, QObject* parent = nullptr);
    ~Http2FloodServer() override;

    bool start(); // with the stand-in's test certificate "server"
    QString url() const;
    int requestCount() const { return m_requests; }
    bool spokeHttp2() const { return m_prefaces > 0; }
    qint64 maxBytes = 4LL << 30;

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    struct Stream {
        qint64 window = 65535;
        qint64 sent = 0;
        qsizetype next = 0; // in m_text
    };
    struct Connection {
        QByteArray buffer;
        bool prefaceSeen = false;
        qint64 window = 65535;
        qint64 initialStreamWindow = 65535;
        QHash<quint32, Stream> streams;
    };

    void onReadyRead(QSslSocket* socket);
    void frame(QSslSocket* socket, Connection& c, quint8 type, quint8 flags, quint32 stream,
               const QByteArray& payload);
    void pump(QSslSocket* socket);

    QByteArray m_text;
    QHash<QSslSocket*, Connection> m_connections;
    int m_requests = 0;
    int m_prefaces = 0;
};
