#pragma once

#include <QAbstractSocket>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSslError>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <memory>

#include "net/ProxySettings.h"

class QHostInfo;
class ProxyHandshake;
class ProxySignOn;

// Where the connection for an address goes: straight to the server, to an HTTP proxy that
// takes the request in absolute form (http), through a proxy's tunnel (https by CONNECT, or
// anything by SOCKS). The route comes from the proxy settings (ProxySettings::For).
struct HttpRoute {
    bool tls = false;
    QString host;
    quint16 port = 0;
    ProxyServer proxy;

    static HttpRoute For(const QUrl& url);
    // Plain http through an HTTP proxy: the request goes to the proxy, in absolute form.
    bool toProxy() const { return !tls && proxy.kind == ProxyServer::Kind::Http; }
    // https through an HTTP proxy, or anything through SOCKS: a tunnel of ours to the server.
    bool tunnels() const;
    // Connections are shared only between exchanges of the same key.
    QString key() const;
};

// One connection of our own: a socket that we open, read and close, on this thread. Opened,
// it is ready once connected (through the proxy's tunnel, if any) and, for https, once the
// handshake has checked the server's certificate against the system's trust store and name.
// A name's addresses are raced, the families taken in turn: the next address starts beside
// the others when none has connected within StaggerMs, or at once when one fails; the first
// that connects carries the connection and the others are closed. So a silent address costs
// StaggerMs, not a whole connect time-out. Through a proxy, the proxy's addresses are raced,
// and the winner carries our tunnel (ProxyTunnel, Socks), then TLS: one connection to the
// proxy per tunnel, unless the proxy closes one to ask for credentials. The socket may change
// until then: callers follow the connection's own signals, never a socket's. All of it, from
// the lookup to the handshake, is bounded by the connect time.
class HttpConnection : public QObject {
    Q_OBJECT
public:
    // What the socket may hold of an answer not yet taken; the kernel holds back the rest.
    static constexpr qint64 ReadBufferBytes = 64 * 1024;
    // How long an address is tried alone before the next one starts beside it.
    static constexpr int StaggerMs = 250;
    // Lookup, connection, tunnel, sign-on and handshake, unless set otherwise.
    static constexpr int DefaultConnectMs = 60000;

    explicit HttpConnection(const HttpRoute& route, QObject* parent = nullptr);
    ~HttpConnection() override;

    // Before open(): how long it may take to become ready; past it, it ends with a time-out.
    void setConnectMs(int ms) { m_connectMs = ms; }
    void open();
    // Closes it, and everything still opening it, without a signal.
    void abort();
    const HttpRoute& route() const { return m_route; }
    // The socket that carries it: null until an address has won.
    QAbstractSocket* socket() const { return m_socket; }
    bool isReady() const;
    // Closed, failed, or holding bytes nobody asked for: no exchange may start on it.
    bool isSpent() const;
    // Looks once more, without waiting, whether the server has closed it meanwhile.
    bool stillOpen();
    // Why it ended: the socket's error, or for a connection that never came, the lookup's
    // (HostNotFoundError) or the last address's.
    QAbstractSocket::SocketError error() const;
    const QList<QSslError>& sslErrors() const { return m_sslErrors; }
    // It has carried an exchange before.
    bool carried = false;

    // To an HTTP proxy: its sign-on for this connection (the requests it carries, its
    // tunnel); null for any other route.
    ProxySignOn* signOn() const { return m_signOn.get(); }
    // A request refused with 407 goes again on this new connection: it carries on with the
    // sign-on of `from`, whose connection is given up.
    void takeSignOn(HttpConnection& from);

signals:
    void ready();
    void readyRead();
    // Bytes went out: of the request, or for https of its encrypted form.
    void bytesWritten();
    // Closed by the peer, or failed (while opening, too): error() says why.
    void ended();

private slots:
    void onLookedUp(const QHostInfo& info);
    void onSocks4LookedUp(const QHostInfo& info);

private:
    bool tunnels() const { return m_route.tunnels(); }
    QAbstractSocket* newSocket(bool tls);
    void race(const QList<QHostAddress>& addresses);
    void tryNext();
    void onCandidateConnected(QAbstractSocket* candidate);
    void onCandidateFailed(QAbstractSocket* candidate, QAbstractSocket::SocketError error);
    void closeCandidates();
    void carryOn(QAbstractSocket* socket);
    void openTunnel();
    void startHandshake();
    void onSocketReadyRead();
    void onSocketEnded();
    void handshakeStep();
    void reconnectToProxy();
    // After the tunnel, if any: TLS, then ready.
    void secure();
    void becomeReady();
    void fail(QAbstractSocket::SocketError error);

    HttpRoute m_route;
    QAbstractSocket* m_socket = nullptr;
    std::unique_ptr<ProxySignOn> m_signOn;
    std::unique_ptr<ProxyHandshake> m_handshake;
    QHostAddress m_proxyAddress; // the proxy's address that won the race
    QHostAddress m_socks4Address;
    int m_socks4LookupId = -1;
    bool m_reconnecting = false; // a new connection to the proxy, for the handshake's next try
    int m_connectMs = DefaultConnectMs;
    QTimer m_connectTimer;
    bool m_failed = false; // ended by our own verdict: m_error says why
    QList<QSslError> m_sslErrors;
    bool m_opening = false;
    int m_lookupId = -1;
    QList<QHostAddress> m_addresses; // in the order they are tried
    qsizetype m_next = 0;
    QList<QAbstractSocket*> m_candidates;
    QTimer m_stagger;
    QAbstractSocket::SocketError m_error = QAbstractSocket::UnknownSocketError;
};
