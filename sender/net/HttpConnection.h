#pragma once

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QSslError>
#include <QString>
#include <QTimer>
#include <QUrl>

#include "net/NameLookup.h"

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
// A name's families are looked up each on its own (NameLookup), and the race starts on the
// first answer: at once on the IPv6 one, on the IPv4 one once ResolutionDelayMs have passed
// without the IPv6 one (RFC 8305, 3); a later answer joins the race. Its addresses are raced,
// the families taken in turn: the next address starts beside the others when none has
// connected within StaggerMs, or at once when one fails; the first that connects carries the
// connection and the others are closed. So a silent address costs StaggerMs, and a lost answer
// ResolutionDelayMs, not a whole time-out. The socket may change until then: callers follow
// the connection's own signals, never a socket's.
class HttpConnection : public QObject {
    Q_OBJECT
public:
    // What the socket may hold of an answer not yet taken; the kernel holds back the rest.
    static constexpr qint64 ReadBufferBytes = 64 * 1024;
    // How long an address is tried alone before the next one starts beside it.
    static constexpr int StaggerMs = 250;
    // How long an IPv4 answer waits for the IPv6 one before the race starts without it.
    static constexpr int ResolutionDelayMs = 50;
    // For tests, to tell apart what happens at once from what waits for a timer: the times
    // above for connections opened from now on.
    static void setStaggerMs(int ms);
    static void setResolutionDelayMs(int ms);

    explicit HttpConnection(const HttpRoute& route, QObject* parent = nullptr);
    ~HttpConnection() override;

    void open();
    // Closes it, and everything still opening it, without a signal.
    void abort();
    const HttpRoute& route() const { return m_route; }
    // The socket that carries it: null until an address has won.
    QAbstractSocket* socket() const { return m_socket; }
    bool isReady() const;
    // Opening, and no address of the name known yet: its lookups are still under way.
    bool isResolving() const;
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

signals:
    void ready();
    void readyRead();
    // Bytes went out: of the request, or for https of its encrypted form.
    void bytesWritten();
    // Closed by the peer, or failed (while opening, too): error() says why.
    void ended();

private:
    // https through a proxy, or anything through SOCKS: Qt's own code makes the tunnel, and
    // answers the proxy's 407 with the credentials of its URL.
    bool tunnels() const;
    QAbstractSocket* newSocket(bool tls);
    void onLookedUp(QAbstractSocket::NetworkLayerProtocol family,
                    const QList<QHostAddress>& addresses);
    // Starts the race on the addresses found so far, or adds those found since to it.
    void race();
    void tryNext();
    void onCandidateConnected(QAbstractSocket* candidate);
    void onCandidateFailed(QAbstractSocket* candidate, QAbstractSocket::SocketError error);
    void closeCandidates();
    void carryOn(QAbstractSocket* socket);
    void openTunnel(const QHostAddress& proxyAddress);
    void fail(QAbstractSocket::SocketError error);

    HttpRoute m_route;
    QAbstractSocket* m_socket = nullptr;
    QList<QSslError> m_sslErrors;
    bool m_opening = false;
    NameLookup m_lookup;
    QTimer m_resolutionDelay;
    QList<QHostAddress> m_foundV6; // each family's addresses, as its lookup gave them
    QList<QHostAddress> m_foundV4;
    bool m_racing = false;
    QList<QHostAddress> m_addresses; // in the order they are tried
    qsizetype m_next = 0;
    QList<QAbstractSocket*> m_candidates;
    QTimer m_stagger;
    QElapsedTimer m_lastAttempt;
    QAbstractSocket::SocketError m_error = QAbstractSocket::UnknownSocketError;
};
