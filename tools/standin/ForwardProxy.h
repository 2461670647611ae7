#pragma once

#include <QByteArray>
#include <QObject>
#include <QStringList>
#include <QTcpServer>

class QTcpSocket;

// A small forward proxy on 127.0.0.1 for tests and for trying the program by hand: a request
// in absolute form is passed on (one per connection, which then closes), CONNECT opens a
// tunnel. Whatever host it is asked for, it connects to 127.0.0.1, so nothing leaves
// loopback. It records each request line it gets; it can ask for credentials (407) on every
// request that lacks the ones it accepts, and refuse every tunnel (403), as an office's proxy
// that lets only some sites through.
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
    bool askForCredentials = false;
    // "user:password", let through when askForCredentials; none are when empty.
    QByteArray acceptedCredentials;
    bool refuseTunnels = false;

signals:
    void requestSeen(const QString& line); // as it is added to seen()

private:
    void onNewConnection();
    void onClientData(QTcpSocket* client);
    void pipe(QTcpSocket* from, QTcpSocket* to);

    QTcpServer m_server;
    QStringList m_seen;
    int m_withCredentials = 0;
    QStringList m_seenWithCredentials;
};
