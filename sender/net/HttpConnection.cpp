#include "net/HttpConnection.h"

#include "net/ProxyTunnel.h"
#include "net/Socks.h"
#include "net/auth/ProxySignOn.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkProxy>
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
    // The environment as curl reads it, else the desktop's settings; loopback always direct.
    // No credentials are ever made up for a proxy.
    route.proxy = ProxySettings::For(url);
    return route;
}

bool HttpRoute::tunnels() const
{
    switch (proxy.kind) {
    case ProxyServer::Kind::Http:
        return tls;
    case ProxyServer::Kind::Socks4:
    case ProxyServer::Kind::Socks5:
        return true;
    case ProxyServer::Kind::None:
    case ProxyServer::Kind::Unusable:
        break;
    }
    return false;
}

QString HttpRoute::key() const
{
    return QStringLiteral("%1://%2:%3 via %4")
        .arg(tls ? u"https" : u"http", host)
        .arg(port)
        .arg(proxy.key());
}

namespace {

// The first address's family first, then the other, in turn (RFC 8305, 4).
QList<QHostAddress> interleaved(const QList<QHostAddress>& addresses)
{
    QList<QHostAddress> first, other;
    for (const QHostAddress& address : addresses) {
        if (first.contains(address) || other.contains(address))
            continue;
        (address.protocol() == addresses.first().protocol() ? first : other).append(address);
    }
    QList<QHostAddress> order;
    for (qsizetype i = 0; i < std::max(first.size(), other.size()); ++i) {
        if (i < first.size())
            order.append(first.at(i));
        if (i < other.size())
            order.append(other.at(i));
    }
    return order;
}

// Of a proxy's answer, looked at a piece at a time: its handshake is never long.
constexpr qint64 HandshakeChunkBytes = 16 * 1024;

} // namespace

HttpConnection::HttpConnection(const HttpRoute& route, QObject* parent)
    : QObject(parent), m_route(route)
{
    m_stagger.setSingleShot(true);
    connect(&m_stagger, &QTimer::timeout, this, &HttpConnection::tryNext);
    m_connectTimer.setSingleShot(true);
    connect(&m_connectTimer, &QTimer::timeout, this, [this] {
        abort();
        fail(QAbstractSocket::SocketTimeoutError);
    });
    if (m_route.proxy.kind == ProxyServer::Kind::Http)
        m_signOn = std::make_unique<ProxySignOn>(m_route.proxy);
}

HttpConnection::~HttpConnection()
{
    abort();
}

void HttpConnection::takeSignOn(HttpConnection& from)
{
    if (from.m_signOn && from.m_route.proxy == m_route.proxy)
        m_signOn = std::move(from.m_signOn);
}

QAbstractSocket* HttpConnection::newSocket(bool tls)
{
    QAbstractSocket* socket =
        tls ? static_cast<QAbstractSocket*>(new QSslSocket(this)) : new QTcpSocket(this);
    socket->setReadBufferSize(ReadBufferBytes);
    // Whatever the proxy, our own code speaks to it: Qt's is never asked to.
    socket->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    // Plain until TLS starts, after any tunnel; the name, not the address, is sent in the
    // handshake (SNI) and checked against the certificate.
    if (auto* ssl = qobject_cast<QSslSocket*>(socket))
        ssl->setPeerVerifyName(m_route.host);
    return socket;
}

void HttpConnection::open()
{
    m_opening = true;
    m_connectTimer.start(m_connectMs);
    if (m_route.proxy.kind == ProxyServer::Kind::Unusable) {
        // A proxy set as we cannot use it is one that cannot be reached: nothing goes around it.
        QTimer::singleShot(0, this, [this] {
            if (m_opening && !m_socket)
                fail(QAbstractSocket::ProxyConnectionRefusedError);
        });
        return;
    }
    const QString host = m_route.proxy.isProxy() ? m_route.proxy.host : m_route.host;
    const QHostAddress literal(host);
    if (!literal.isNull()) {
        race({literal});
        return;
    }
    // By the slot's name: Qt 6.4 leaks a functor's slot when its receiver goes first.
    m_lookupId = QHostInfo::lookupHost(host, this, SLOT(onLookedUp(QHostInfo)));
}

void HttpConnection::onLookedUp(const QHostInfo& info)
{
    // Results of a lookup given up may still come.
    if (info.lookupId() != m_lookupId)
        return;
    m_lookupId = -1;
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        fail(QAbstractSocket::HostNotFoundError);
        return;
    }
    race(interleaved(info.addresses()));
}

void HttpConnection::race(const QList<QHostAddress>& addresses)
{
    m_addresses = addresses;
    m_next = 0;
    tryNext();
}

void HttpConnection::tryNext()
{
    if (m_next >= m_addresses.size())
        return;
    const QHostAddress address = m_addresses.at(m_next++);
    // TLS begins on the winner, once it is ours and any tunnel is made.
    QAbstractSocket* candidate = newSocket(m_route.tls);
    m_candidates.append(candidate);
    connect(candidate, &QAbstractSocket::connected, this,
            [this, candidate] { onCandidateConnected(candidate); });
    connect(candidate, &QAbstractSocket::errorOccurred, this,
            [this, candidate](QAbstractSocket::SocketError error) {
                onCandidateFailed(candidate, error);
            });
    if (m_next < m_addresses.size())
        m_stagger.start(StaggerMs);
    // May fail at once, and so come back here for the next address.
    candidate->connectToHost(address, m_route.proxy.isProxy() ? m_route.proxy.port : m_route.port);
}

void HttpConnection::onCandidateConnected(QAbstractSocket* candidate)
{
    m_stagger.stop();
    m_candidates.removeOne(candidate);
    closeCandidates();
    m_addresses.clear();
    candidate->disconnect(this);
    carryOn(candidate);
    if (tunnels()) {
        m_proxyAddress = candidate->peerAddress();
        openTunnel();
        return;
    }
    secure();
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
    if (m_candidates.isEmpty())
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

void HttpConnection::openTunnel()
{
    const ProxyServer& proxy = m_route.proxy;
    if (proxy.kind == ProxyServer::Kind::Http) {
        m_handshake = std::make_unique<ProxyTunnel>(m_route.host, m_route.port, *m_signOn);
    } else if (proxy.kind == ProxyServer::Kind::Socks5) {
        m_handshake = std::make_unique<Socks>(proxy, m_route.host, m_route.port);
    } else {
        // SOCKS4 has room only for an IPv4 address: the one case where the host is looked up
        // here (by the slot's name, as the first lookup, for Qt 6.4's sake).
        const QHostAddress literal(m_route.host);
        if (literal.isNull()) {
            m_socks4LookupId =
                QHostInfo::lookupHost(m_route.host, this, SLOT(onSocks4LookedUp(QHostInfo)));
            return;
        }
        m_handshake = std::make_unique<Socks>(proxy, m_route.host, m_route.port, literal);
    }
    startHandshake();
}

void HttpConnection::onSocks4LookedUp(const QHostInfo& info)
{
    if (info.lookupId() != m_socks4LookupId)
        return;
    m_socks4LookupId = -1;
    QHostAddress ipv4;
    for (const QHostAddress& address : info.addresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            ipv4 = address;
            break;
        }
    }
    // Without one, the handshake fails as a name not found.
    m_handshake = std::make_unique<Socks>(m_route.proxy, m_route.host, m_route.port, ipv4);
    startHandshake();
}

void HttpConnection::startHandshake()
{
    m_reconnecting = false;
    m_handshake->start();
    handshakeStep();
}

void HttpConnection::handshakeStep()
{
    using Outcome = ProxyHandshake::Outcome;
    for (;;) {
        const QByteArray output = m_handshake->takeOutput();
        if (!output.isEmpty())
            m_socket->write(output);
        if (m_handshake->outcome() != Outcome::Pending)
            break;
        // Only what is the handshake's is taken off the socket: the tunnel's bytes stay there.
        const QByteArray bytes = m_socket->peek(HandshakeChunkBytes);
        if (bytes.isEmpty())
            return;
        const qsizetype used = m_handshake->feed(bytes);
        m_socket->skip(used);
        if (used == 0 && m_handshake->outcome() == Outcome::Pending)
            return; // a reply not yet whole
    }
    switch (m_handshake->outcome()) {
    case Outcome::Pending:
        return;
    case Outcome::Open:
        m_handshake.reset();
        secure();
        return;
    case Outcome::Reconnect:
        reconnectToProxy();
        return;
    case Outcome::Failed:
        break;
    }
    const QAbstractSocket::SocketError error = m_handshake->error();
    m_handshake.reset();
    m_socket->disconnect(this);
    m_socket->abort();
    fail(error);
}

void HttpConnection::reconnectToProxy()
{
    // The proxy closed the connection that asked for credentials: the next try goes on a new
    // one, to the address that answered.
    QAbstractSocket* old = std::exchange(m_socket, nullptr);
    old->disconnect(this);
    old->abort();
    old->deleteLater();
    QAbstractSocket* socket = newSocket(m_route.tls);
    m_reconnecting = true;
    carryOn(socket);
    connect(socket, &QAbstractSocket::connected, this, &HttpConnection::startHandshake);
    socket->connectToHost(m_proxyAddress, m_route.proxy.port);
}

void HttpConnection::onSocketReadyRead()
{
    if (m_handshake) {
        if (!m_reconnecting)
            handshakeStep();
        return;
    }
    // Nothing of a connection still opening is anybody's answer.
    if (!m_opening)
        emit readyRead();
}

void HttpConnection::onSocketEnded()
{
    if (m_handshake && !m_reconnecting) {
        // What the proxy said before it closed is its last word.
        QAbstractSocket* socket = m_socket;
        handshakeStep();
        if (!m_handshake || m_socket != socket || m_reconnecting)
            return;
        m_handshake->feedEnd();
        handshakeStep();
        return;
    }
    if (m_handshake || m_socks4LookupId != -1) {
        // The proxy went before the tunnel could be asked for: as one that cannot be reached.
        m_socks4LookupId = -1;
        m_handshake.reset();
        m_socket->disconnect(this);
        m_socket->abort();
        fail(QAbstractSocket::ProxyConnectionClosedError);
        return;
    }
    m_opening = false;
    m_connectTimer.stop();
    emit ended();
}

void HttpConnection::secure()
{
    if (m_route.tls) {
        static_cast<QSslSocket*>(m_socket)->startClientEncryption();
        return;
    }
    becomeReady();
}

void HttpConnection::becomeReady()
{
    m_opening = false;
    m_connectTimer.stop();
    emit ready();
}

void HttpConnection::carryOn(QAbstractSocket* socket)
{
    m_socket = socket;
    connect(socket, &QAbstractSocket::readyRead, this, &HttpConnection::onSocketReadyRead);
    connect(socket, &QAbstractSocket::bytesWritten, this, &HttpConnection::bytesWritten);
    connect(socket, &QAbstractSocket::disconnected, this, &HttpConnection::onSocketEnded);
    connect(socket, &QAbstractSocket::errorOccurred, this, &HttpConnection::onSocketEnded);
    if (auto* ssl = qobject_cast<QSslSocket*>(socket)) {
        // The default configuration: the system's trust store, no protocol offered in the
        // handshake, so the server speaks HTTP/1.1.
        connect(ssl, &QSslSocket::sslErrors, this,
                [this](const QList<QSslError>& errors) { m_sslErrors = errors; });
        connect(ssl, &QSslSocket::encrypted, this, &HttpConnection::becomeReady);
        connect(ssl, &QSslSocket::encryptedBytesWritten, this, &HttpConnection::bytesWritten);
    }
}

void HttpConnection::fail(QAbstractSocket::SocketError error)
{
    m_opening = false;
    m_connectTimer.stop();
    m_failed = true;
    m_error = error;
    emit ended();
}

void HttpConnection::abort()
{
    // A lookup under way is left to end by itself: its result is then ignored, or never
    // delivered once this is gone (Qt 6.4's abortHostLookup leaks what it was to deliver to).
    m_lookupId = -1;
    m_socks4LookupId = -1;
    m_reconnecting = false;
    m_stagger.stop();
    m_connectTimer.stop();
    m_addresses.clear();
    closeCandidates();
    m_handshake.reset();
    m_opening = false;
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

QAbstractSocket::SocketError HttpConnection::error() const
{
    return m_socket && !m_failed ? m_socket->error() : m_error;
}

bool HttpConnection::isReady() const
{
    if (!m_socket || m_opening || m_socket->state() != QAbstractSocket::ConnectedState)
        return false;
    return !m_route.tls || static_cast<QSslSocket*>(m_socket)->isEncrypted();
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
