#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

// A small SOCKS proxy on loopback for tests: SOCKS5 (RFC 1928) with no authentication or,
// when it is given credentials, only the username/password method (RFC 1929); and SOCKS4.
// Whatever host it is asked for, it connects to 127.0.0.1 at the port asked, so nothing
// leaves loopback. It records what each client asked for and counts its connections; it can
// refuse every request with a reply code of choice, or answer with bytes of choice.
class SocksProxy : public QObject {
    Q_OBJECT
public:
    struct Request {
        int version = 0;     // 4 or 5
        int addressType = 0; // SOCKS5's ATYP: 1 IPv4, 3 a name, 4 IPv6; SOCKS4: 1
        QString host;        // the name or the address, as it came
        quint16 port = 0;
        QByteArray user;       // SOCKS4's user id, or SOCKS5's user name
        bool signedOn = false; // SOCKS5: the username and password it takes came
    };

    explicit SocksProxy(QObject* parent = nullptr);
    ~SocksProxy() override;

    bool listen(quint16 port = 0, const QHostAddress& address = QHostAddress::LocalHost);
    quint16 port() const { return m_server.serverPort(); }

    const QList<Request>& requests() const { return m_requests; }
    int connections() const { return m_connections; }

    // "user:password": SOCKS5 clients must give them (method 2); none asked when empty.
    QByteArray credentials;
    // Every request refused with this reply code (SOCKS5's, or SOCKS4's 0x5B...) when set.
    int refusal = 0;
    // When set, the whole reply to every request (after the method's choice, for SOCKS5).
    QByteArray rawReply;
    // When set, the whole answer to the client's first message, as it is.
    QByteArray rawGreeting;

private:
    struct Client {
        QByteArray buffer;
        int step = 0; // SOCKS5: 0 greeting, 1 login, 2 request; then tied
        bool signedOn = false;
        QByteArray user;
    };

    void onNewConnection();
    void onClientData(QTcpSocket* client);
    // Takes one message from the client's buffer; false when none is whole yet.
    bool takeMessage(QTcpSocket* client);
    void tie(QTcpSocket* client, quint16 port, const QByteArray& success);

    QTcpServer m_server;
    QHash<QTcpSocket*, Client> m_clients;
    QList<Request> m_requests;
    int m_connections = 0;
};
