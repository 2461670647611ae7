#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTcpServer>

class QSslSocket;

// An https server on 127.0.0.1 that offers HTTP/2 and HTTP/1.1 (ALPN) and answers every
// request, in whichever the client chose, with a 200 and a body that never ends: the given
// text, repeated as fast as the client takes it (over HTTP/2, as its flow-control windows let
// it through). Just enough of each protocol for that: it never decodes the request's headers,
// and stops each answer by itself after maxBytes.
class Http2FloodServer : public QTcpServer {
    Q_OBJECT
public:
    explicit Http2FloodServer(QByteArray text, QObject* parent = nullptr);
    ~Http2FloodServer() override;

    bool start(); // with the stand-in's test certificate "server"
    QString url() const;
    int requestCount() const { return m_requests; }
    bool spokeHttp2() const { return m_prefaces > 0; }
    int http1Requests() const { return m_http1Requests; }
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
        bool http1 = false; // HTTP/1.1 was negotiated
        Stream http1Answer; // its body; sent stays -1 until the request's head has come
    };

    void onReadyRead(QSslSocket* socket);
    void frame(QSslSocket* socket, Connection& c, quint8 type, quint8 flags, quint32 stream,
               const QByteArray& payload);
    void pump(QSslSocket* socket);
    void pumpHttp1(QSslSocket* socket, Connection& c);
    QByteArray nextText(Stream& s, qsizetype n) const;

    QByteArray m_text;
    QHash<QSslSocket*, Connection> m_connections;
    int m_requests = 0;
    int m_prefaces = 0;
    int m_http1Requests = 0;
};
