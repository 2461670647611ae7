#include "net/HttpConnection.h"

#include <QHostAddress>
#include <QNetworkProxyFactory>
#include <QSslSocket>
#include <QTcpSocket>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <sys/socket.h>
#endif

HttpRoute HttpRoute::For(const QUrl& url)
{
    HttpRoute route;
    route.tls = url.scheme() == u"https";
    route.host = url.host();
    route.port = quint16(url.port(route.tls ? 443 : 80));
    // This machine is never reached through a proxy, as browsers and Qt's own stack have it.
    const QHostAddress literal(route.host);
    if (route.host.compare(u"localhost", Qt::CaseInsensitive) == 0 || literal.isLoopback())
        return route;
    // The environment (http_proxy, https_proxy, no_proxy) and the desktop's settings, as
    // libproxy finds them. No credentials are ever made up for a proxy.
    const QList<QNetworkProxy> proxies =
        QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(url));
    for (const QNetworkProxy& proxy : proxies) {
        if (proxy.type() == QNetworkProxy::NoProxy || proxy.type() == QNetworkProxy::HttpProxy ||
            proxy.type() == QNetworkProxy::Socks5Proxy) {
            route.proxy = proxy;
            break;
        }
    }
    return route;
}

QString HttpRoute::key() const
{
    return QStringLiteral("%1://%2:%3 via %4:%5:%6")
        .arg(tls ? u"https" : u"http", host)
        .arg(port)
        .arg(int(proxy.type()))
        .arg(proxy.hostName())
        .arg(proxy.port());
}

HttpConnection::HttpConnection(const HttpRoute& route, QObject* parent)
    : QObject(parent), m_route(route)
{
    if (route.tls) {
        auto* ssl = new QSslSocket(this);
        // The default configuration: the system's trust store, no protocol offered in the
        // handshake, so the server speaks HTTP/1.1.
        connect(ssl, &QSslSocket::sslErrors, this,
                [this](const QList<QSslError>& errors) { m_sslErrors = errors; });
        connect(ssl, &QSslSocket::encrypted, this, &HttpConnection::ready);
        m_socket = ssl;
    } else {
        m_socket = new QTcpSocket(this);
        connect(m_socket, &QAbstractSocket::connected, this, &HttpConnection::ready);
    }
    m_socket->setReadBufferSize(ReadBufferBytes);
    // The proxy is ours to choose for each socket; plain http to an HTTP proxy is written to
    // it as to a server.
    m_socket->setProxy(route.toProxy() ? QNetworkProxy(QNetworkProxy::NoProxy) : route.proxy);
}

HttpConnection::~HttpConnection()
{
    m_socket->disconnect(this);
    m_socket->abort();
}

void HttpConnection::open()
{
    if (m_route.toProxy())
        m_socket->connectToHost(m_route.proxy.hostName(), m_route.proxy.port());
    else if (m_route.tls)
        // The name is sent in the handshake (SNI) and checked against the certificate.
        static_cast<QSslSocket*>(m_socket)->connectToHostEncrypted(m_route.host, m_route.port);
    else
        m_socket->connectToHost(m_route.host, m_route.port);
}

bool HttpConnection::isReady() const
{
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return false;
    return !m_route.tls || static_cast<QSslSocket*>(m_socket)->isEncrypted();
}

bool HttpConnection::isSpent() const
{
    const auto state = m_socket->state();
    if (state == QAbstractSocket::UnconnectedState || state == QAbstractSocket::ClosingState)
        return true;
    return isReady() && m_socket->bytesAvailable() > 0;
}

bool HttpConnection::stillOpen()
{
    if (isSpent())
        return false;
#ifdef Q_OS_UNIX
    // The server's close may have arrived since the event loop last looked: a look at our own
    // socket, taking nothing. Bytes there on an idle connection are no answer to anything (over
    // TLS, most likely the server's notice that it closes): of no use either.
    char byte = 0;
    const auto seen = ::recv(int(m_socket->socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (seen >= 0)
        return false;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
#else
    return true;
#endif
}
