#include "net/HttpConnection.h"

#include <QHostAddress>
#include <QNetworkProxyFactory>
#include <QSslSocket>
#include <QTcpSocket>
#include <algorithm>
#include <utility>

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

namespace {

int staggerMs = HttpConnection::StaggerMs;
int resolutionDelayMs = HttpConnection::ResolutionDelayMs;

// Both families' addresses, `first` first, then in turn (RFC 8305, 4).
QList<QHostAddress> inTurn(const QList<QHostAddress>& first, const QList<QHostAddress>& second)
{
    QList<QHostAddress> order;
    for (qsizetype i = 0; i < std::max(first.size(), second.size()); ++i) {
        if (i < first.size())
            order.append(first.at(i));
        if (i < second.size())
            order.append(second.at(i));
    }
    return order;
}

} // namespace

void HttpConnection::setStaggerMs(int ms)
{
    staggerMs = ms;
}

void HttpConnection::setResolutionDelayMs(int ms)
{
    resolutionDelayMs = ms;
}

HttpConnection::HttpConnection(const HttpRoute& route, QObject* parent)
    : QObject(parent), m_route(route)
{
    m_stagger.setSingleShot(true);
    connect(&m_stagger, &QTimer::timeout, this, &HttpConnection::tryNext);
    m_resolutionDelay.setSingleShot(true);
    connect(&m_resolutionDelay, &QTimer::timeout, this, &HttpConnection::race);
    connect(&m_lookup, &NameLookup::answered, this, &HttpConnection::onLookedUp);
}

HttpConnection::~HttpConnection()
{
    abort();
}

bool HttpConnection::tunnels() const
{
    return m_route.proxy.type() != QNetworkProxy::NoProxy && !m_route.toProxy();
}

QAbstractSocket* HttpConnection::newSocket(bool tls)
{
    QAbstractSocket* socket =
        tls ? static_cast<QAbstractSocket*>(new QSslSocket(this)) : new QTcpSocket(this);
    socket->setReadBufferSize(ReadBufferBytes);
    // The proxy is ours to choose for each socket; plain http to an HTTP proxy is written to
    // it as to a server.
    socket->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    return socket;
}

void HttpConnection::open()
{
    m_opening = true;
    m_racing = false;
    m_foundV6.clear();
    m_foundV4.clear();
    const bool viaProxy = m_route.toProxy() || tunnels();
    const QString host = viaProxy ? m_route.proxy.hostName() : m_route.host;
    const QHostAddress literal(host);
    if (!literal.isNull()) {
        (literal.protocol() == QAbstractSocket::IPv6Protocol ? m_foundV6 : m_foundV4)
            .append(literal);
        race();
        return;
    }
    m_lookup.start(host);
}

void HttpConnection::onLookedUp(QAbstractSocket::NetworkLayerProtocol family,
                                const QList<QHostAddress>& addresses)
{
    // An address has won, or the connection has failed: answers still to come are of no use.
    if (!m_opening) {
        m_lookup.abort();
        return;
    }
    (family == QAbstractSocket::IPv6Protocol ? m_foundV6 : m_foundV4) = addresses;
    const bool allIn = m_lookup.pending() == 0;
    if (m_racing) {
        race();
        // The last answer brought nothing, and every address tried has failed.
        if (m_opening && allIn && m_candidates.isEmpty() && m_next >= m_addresses.size())
            fail(m_error);
        return;
    }
    // The IPv6 answer starts the race at once; the IPv4 one waits a moment for it.
    if (!m_foundV6.isEmpty() || (allIn && !m_foundV4.isEmpty())) {
        m_resolutionDelay.stop();
        race();
    } else if (allIn) {
        fail(QAbstractSocket::HostNotFoundError);
    } else if (!m_foundV4.isEmpty() && !m_resolutionDelay.isActive()) {
        m_resolutionDelay.start(resolutionDelayMs);
    }
}

void HttpConnection::race()
{
    const bool starting = !m_racing;
    m_racing = true;
    // One address of the proxy needs no probe: Qt's tunnel goes straight to it.
    if (starting && tunnels() && m_lookup.pending() == 0 &&
        m_foundV6.size() + m_foundV4.size() == 1) {
        openTunnel(m_foundV6.isEmpty() ? m_foundV4.first() : m_foundV6.first());
        return;
    }
    // Those tried stay as they are; the rest follow in turn, beginning with the family that
    // was not tried last, IPv6 at the start.
    m_next = std::min(m_next, m_addresses.size());
    const QList<QHostAddress> tried = m_addresses.first(m_next);
    QList<QHostAddress> six, four;
    for (const QHostAddress& address : std::as_const(m_foundV6))
        if (!tried.contains(address) && !six.contains(address))
            six.append(address);
    for (const QHostAddress& address : std::as_const(m_foundV4))
        if (!tried.contains(address) && !four.contains(address))
            four.append(address);
    const bool sixNext =
        tried.isEmpty() || tried.last().protocol() != QAbstractSocket::IPv6Protocol;
    m_addresses = tried + (sixNext ? inTurn(six, four) : inTurn(four, six));
    if (m_next >= m_addresses.size())
        return;
    if (starting || m_candidates.isEmpty()) {
        m_stagger.stop();
        tryNext();
    } else if (!m_stagger.isActive()) {
        // Addresses that came during the race: the next starts a stagger after the last one.
        m_stagger.start(int(std::max<qint64>(0, staggerMs - m_lastAttempt.elapsed())));
    }
}

void HttpConnection::tryNext()
{
    if (m_next >= m_addresses.size())
        return;
    const QHostAddress address = m_addresses.at(m_next++);
    // A tunnel's probe is plain TCP; TLS begins on the winner, once it is ours.
    QAbstractSocket* candidate = newSocket(m_route.tls && !tunnels());
    m_candidates.append(candidate);
    connect(candidate, &QAbstractSocket::connected, this,
            [this, candidate] { onCandidateConnected(candidate); });
    connect(candidate, &QAbstractSocket::errorOccurred, this,
            [this, candidate](QAbstractSocket::SocketError error) {
                onCandidateFailed(candidate, error);
            });
    m_lastAttempt.start();
    if (m_next < m_addresses.size())
        m_stagger.start(staggerMs);
    const bool viaProxy = m_route.toProxy() || tunnels();
    // May fail at once, and so come back here for the next address.
    candidate->connectToHost(address, viaProxy ? m_route.proxy.port() : m_route.port);
}

void HttpConnection::onCandidateConnected(QAbstractSocket* candidate)
{
    m_stagger.stop();
    m_candidates.removeOne(candidate);
    closeCandidates();
    m_addresses.clear();
    candidate->disconnect(this);
    if (tunnels()) {
        const QHostAddress address = candidate->peerAddress();
        candidate->abort();
        candidate->deleteLater();
        openTunnel(address);
        return;
    }
    carryOn(candidate);
    if (m_route.tls) {
        auto* ssl = static_cast<QSslSocket*>(candidate);
        // The name, not the address, is sent in the handshake (SNI) and checked against the
        // certificate.
        ssl->setPeerVerifyName(m_route.host);
        ssl->startClientEncryption();
        return;
    }
    emit ready();
}

void HttpConnection::onCandidateFailed(QAbstractSocket* candidate,
                                       QAbstractSocket::SocketError error)
{
    m_candidates.removeOne(candidate);
    candidate->disconnect(this);
    candidate->abort();
    // Often called from the socket's own signal.
    candidate->deleteLater();
    m_error = error;
    if (m_next < m_addresses.size()) {
        m_stagger.stop();
        tryNext();
        return;
    }
    // A family still being looked up may yet bring an address that answers.
    if (m_candidates.isEmpty() && m_lookup.pending() == 0)
        fail(error);
}

void HttpConnection::closeCandidates()
{
    for (QAbstractSocket* candidate : std::exchange(m_candidates, {})) {
        candidate->disconnect(this);
        candidate->abort();
        candidate->deleteLater();
    }
}

void HttpConnection::openTunnel(const QHostAddress& proxyAddress)
{
    QAbstractSocket* socket = newSocket(m_route.tls);
    QNetworkProxy proxy = m_route.proxy;
    // The address that answered, with the credentials of the proxy's URL kept.
    proxy.setHostName(proxyAddress.toString());
    socket->setProxy(proxy);
    carryOn(socket);
    if (m_route.tls) {
        // The name is sent in the handshake (SNI) and checked against the certificate.
        static_cast<QSslSocket*>(socket)->connectToHostEncrypted(m_route.host, m_route.port);
    } else {
        connect(socket, &QAbstractSocket::connected, this, &HttpConnection::ready);
        socket->connectToHost(m_route.host, m_route.port);
    }
}

void HttpConnection::carryOn(QAbstractSocket* socket)
{
    m_socket = socket;
    m_opening = false;
    connect(socket, &QAbstractSocket::readyRead, this, &HttpConnection::readyRead);
    connect(socket, &QAbstractSocket::bytesWritten, this, &HttpConnection::bytesWritten);
    connect(socket, &QAbstractSocket::disconnected, this, &HttpConnection::ended);
    connect(socket, &QAbstractSocket::errorOccurred, this, &HttpConnection::ended);
    if (auto* ssl = qobject_cast<QSslSocket*>(socket)) {
        // The default configuration: the system's trust store, no protocol offered in the
        // handshake, so the server speaks HTTP/1.1.
        connect(ssl, &QSslSocket::sslErrors, this,
                [this](const QList<QSslError>& errors) { m_sslErrors = errors; });
        connect(ssl, &QSslSocket::encrypted, this, &HttpConnection::ready);
        connect(ssl, &QSslSocket::encryptedBytesWritten, this, &HttpConnection::bytesWritten);
    }
}

void HttpConnection::fail(QAbstractSocket::SocketError error)
{
    m_opening = false;
    m_error = error;
    emit ended();
}

void HttpConnection::abort()
{
    // A lookup under way is left to end by itself, never delivered.
    m_lookup.abort();
    m_resolutionDelay.stop();
    m_stagger.stop();
    m_addresses.clear();
    closeCandidates();
    m_opening = false;
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

QAbstractSocket::SocketError HttpConnection::error() const
{
    return m_socket ? m_socket->error() : m_error;
}

bool HttpConnection::isReady() const
{
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState)
        return false;
    return !m_route.tls || static_cast<QSslSocket*>(m_socket)->isEncrypted();
}

bool HttpConnection::isResolving() const
{
    return m_opening && !m_racing && m_lookup.pending() > 0 && m_foundV6.isEmpty() &&
           m_foundV4.isEmpty();
}

bool HttpConnection::isSpent() const
{
    if (!m_socket)
        return !m_opening;
    const auto state = m_socket->state();
    if (state == QAbstractSocket::UnconnectedState || state == QAbstractSocket::ClosingState)
        return true;
    return isReady() && m_socket->bytesAvailable() > 0;
}

bool HttpConnection::stillOpen()
{
    if (isSpent())
        return false;
    if (!m_socket)
        return true; // still opening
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
