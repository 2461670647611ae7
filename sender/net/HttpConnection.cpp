#include "net/HttpConnection.h"

#include "net/ProxyTunnel.h"
#include "net/Socks.h"
#include "net/auth/ProxySignOn.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QSignalBlocker>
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

// Of a proxy's answer, looked at a piece at a time: its handshake is never long.
constexpr qint64 HandshakeChunkBytes = 16 * 1024;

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
    m_connectTimer.setSingleShot(true);
    connect(&m_connectTimer, &QTimer::timeout, this, [this] {
        // No answer from the resolver within the bound: the name could not be had.
        const bool resolving = isResolving();
        abort();
        fail(resolving ? QAbstractSocket::HostNotFoundError : QAbstractSocket::SocketTimeoutError);
    });
    m_resolutionDelay.setSingleShot(true);
    connect(&m_resolutionDelay, &QTimer::timeout, this, &HttpConnection::race);
    connect(&m_lookup, &NameLookup::answered, this, &HttpConnection::onLookedUp);
    connect(&m_socks4Lookup, &NameLookup::answered, this, &HttpConnection::onSocks4LookedUp);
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
    m_racing = false;
    m_foundV6.clear();
    m_foundV4.clear();
    const QString host = m_route.proxy.isProxy() ? m_route.proxy.host : m_route.host;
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
    if (!m_opening || m_socket) {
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
    // TLS begins on the winner, once it is ours and any tunnel is made.
    QAbstractSocket* candidate = newSocket(m_route.tls);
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
            m_socks4Lookup.start(m_route.host);
            return;
        }
        m_handshake = std::make_unique<Socks>(proxy, m_route.host, m_route.port, literal);
    }
    startHandshake();
}

void HttpConnection::onSocks4LookedUp(QAbstractSocket::NetworkLayerProtocol family,
                                      const QList<QHostAddress>& addresses)
{
    if (family != QAbstractSocket::IPv4Protocol)
        return;
    m_socks4Lookup.abort();
    // Without an IPv4 address, the handshake fails as a name not found.
    const QHostAddress ipv4 = addresses.isEmpty() ? QHostAddress() : addresses.first();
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
    if (m_handshake || m_socks4Lookup.pending() > 0) {
        // The proxy went before the tunnel could be asked for: as one that cannot be reached.
        m_socks4Lookup.abort();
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
    // A lookup under way is left to end by itself, never delivered.
    m_lookup.abort();
    m_socks4Lookup.abort();
    m_resolutionDelay.stop();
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
    // socket, taking nothing. Bytes there on an idle connection are no answer to anything: of
    // no use. Over TLS they may also be the server's session tickets, which come after the
    // handshake and say nothing of the connection: the TLS layer takes what is there first
    // (quietly: this is a look, not an event), and only what is left counts.
    auto peek = [this] {
        char byte = 0;
        return ::recv(int(m_socket->socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    };
    auto seen = peek();
    if (seen > 0 && m_route.tls) {
        auto* ssl = static_cast<QSslSocket*>(m_socket);
        {
            const QSignalBlocker quiet(ssl);
            ssl->waitForReadyRead(0);
        }
        if (ssl->state() != QAbstractSocket::ConnectedState || ssl->bytesAvailable() > 0)
            return false;
        seen = peek();
    }
    if (seen >= 0)
        return false;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
#else
    return true;
#endif
}
