#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTcpServer>

class QTcpSocket;

// A small forward proxy on 127.0.0.1 for tests and for trying the program by hand: a request
// in absolute form is passed on (one per connection, which then closes), CONNECT opens a
// tunnel. Whatever host it is asked for, it connects to 127.0.0.1, so nothing leaves
// loopback. It records each request line it gets and counts its connections; it can ask for
// credentials (407) on every request that lacks the ones it accepts, closing the connection
// after the 407 or keeping it for the next request, and refuse every tunnel (403), as an
// office's proxy that lets only some sites through, or never answer one.
class ForwardProxy : public QObject {
    Q_OBJECT
public:
    explicit ForwardProxy(QObject* parent = nullptr);
    ~ForwardProxy() override;

    bool listen(quint16 port = 0);
    quint16 port() const { return m_server.serverPort(); }
    QString url() const; // "http://127.0.0.1:port"

    // "GET http://localhost:1234/path", "CONNECT localhost:1234", in the order they came.
    const QStringList& seen() const { return m_seen; }
    // Requests that carried credentials for the proxy.
    int withCredentials() const { return m_withCredentials; }
    // Those requests, as in seen().
    const QStringList& seenWithCredentials() const { return m_seenWithCredentials; }
    // Each request: its line as in seen(), the connection it came on (numbered from 1 as they
    // were opened), and whether it carried credentials.
    struct Seen {
        QString line;
        int connection = 0;
        bool credentials = false;
    };
    const QList<Seen>& log() const { return m_log; }
    // Connections clients opened to it, and those of them that have closed.
    int connections() const { return m_connections; }
    int closedConnections() const { return m_closed; }

    bool askForCredentials = false;
    // "user:password", let through (as Basic) when askForCredentials; none are when empty.
    QByteArray acceptedCredentials;
    // The Proxy-Authenticate fields of its 407. To a request that carries NTLM's first message
    // it answers with NTLM's challenge alone, as a proxy that signs on with NTLM does.
    QList<QByteArray> challenges{"Basic realm=\"test\""};
    // NTLM's last message, on the connection that had its challenge, is let through whatever
    // it holds, as squid's ntlm_fake_auth does.
    bool acceptNtlm = false;
    // A 407 comes with this page and keeps the connection for the next request; else it has
    // no page and closes the connection.
    bool keepRefusals = false;
    QByteArray refusalPage = "<html>Proxy Authentication Required</html>";
    bool refuseTunnels = false;
    // Every CONNECT is left unanswered, its connection open.
    bool silentTunnels = false;
    // When set, the whole answer to every CONNECT, as it is; the connection then closes.
    QByteArray tunnelAnswer;

signals:
    void requestSeen(const QString& line); // as it is added to seen()

private:
    struct Client {
        QByteArray buffer;
        qint64 discard = 0; // of a refused request's body, still to come
        bool tied = false;  // tied to the server's socket, or silent: read no more
        int number = 0;
        bool ntlmChallenged = false; // NTLM's challenge went on this connection
    };

    void onNewConnection();
    void onClientData(QTcpSocket* client);
    // Takes one request from the client's buffer; false when none is whole yet.
    bool takeRequest(QTcpSocket* client);
    void refuse(QTcpSocket* client, bool ntlmFirstLeg);
    void pipe(QTcpSocket* from, QTcpSocket* to);

    QTcpServer m_server;
    QHash<QTcpSocket*, Client> m_clients;
    QStringList m_seen;
    QList<Seen> m_log;
    int m_withCredentials = 0;
    QStringList m_seenWithCredentials;
    int m_connections = 0;
    int m_closed = 0;
};
