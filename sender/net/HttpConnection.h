#pragma once

#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QSslError>
#include <QString>
#include <QUrl>

class QAbstractSocket;

// Where the connection for an address goes: straight to the server, to an HTTP proxy that
// takes the request in absolute form (http), through a proxy's tunnel (https by CONNECT, or
// SOCKS). The route comes from the system's proxy settings, as a browser's would.
struct HttpRoute {
    bool tls = false;
    QString host;
    quint16 port = 0;
    QNetworkProxy proxy{QNetworkProxy::NoProxy};

    static HttpRoute For(const QUrl& url);
    // Plain http through an HTTP proxy: the request goes to the proxy, in absolute form.
    bool toProxy() const { return !tls && proxy.type() == QNetworkProxy::HttpProxy; }
    // Connections are shared only between exchanges of the same key.
    QString key() const;
};

// One connection of our own: a socket that we open, read and close, on this thread. Opened,
// it is ready once connected (through the proxy's tunnel, if any) and, for https, once the
// handshake has checked the server's certificate against the system's trust store and name.
class HttpConnection : public QObject {
    Q_OBJECT
public:
    // What the socket may hold of an answer not yet taken; the kernel holds back the rest.
    static constexpr qint64 ReadBufferBytes = 64 * 1024;

    explicit HttpConnection(const HttpRoute& route, QObject* parent = nullptr);
    ~HttpConnection() override;

    void open();
    const HttpRoute& route() const { return m_route; }
    QAbstractSocket* socket() const { return m_socket; }
    bool isReady() const;
    // Closed, failed, or holding bytes nobody asked for: no exchange may start on it.
    bool isSpent() const;
    // Looks once more, without waiting, whether the server has closed it meanwhile.
    bool stillOpen();
    const QList<QSslError>& sslErrors() const { return m_sslErrors; }
    // It has carried an exchange before.
    bool carried = false;

signals:
    void ready();

private:
    HttpRoute m_route;
    QAbstractSocket* m_socket;
    QList<QSslError> m_sslErrors;
};
