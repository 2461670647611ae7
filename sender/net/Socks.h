#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include "net/ProxyHandshake.h"
#include "net/ProxySettings.h"

// The SOCKS handshake on a connection to the proxy. SOCKS5 (RFC 1928) offers no
// authentication and, when the proxy's URL has a user, the username/password method
// (RFC 1929); the host goes to the proxy by its name, so nothing here looks it up. SOCKS4 has
// room only for an IPv4 address: the caller looks the host up and gives it. Each reply is
// taken whole or not at all, and is never longer than MaxReplyBytes: what follows the last is
// the tunnel's.
//
// What the proxy's refusals give the user (as the socket error that HttpErrors reads):
//   SOCKS5 reply 0x01 general failure, 0x02 not allowed by its rules, 0x03 network
//     unreachable, 0x04 host unreachable, 0x05 refused, 0x07 command not supported,
//     0x08 address type not supported; no acceptable method (0xFF); the user and password
//     refused; SOCKS4 0x5B, 0x5C, 0x5D:       ProxyConnectionRefusedError -> №-2147012867
//   SOCKS5 0x06 TTL expired:                   ProxyConnectionTimeoutError -> №-2147012894
//   a version, code or address type that SOCKS does not have, a method not offered:
//                                              ProxyProtocolError          -> №-2147012744
//   the proxy closes before the tunnel opens:  ProxyConnectionClosedError  -> №-2147012867
class Socks : public ProxyHandshake {
public:
    // VER REP RSV ATYP, a name of 255 bytes with its length, the port.
    static constexpr qsizetype MaxReplyBytes = 4 + 1 + 255 + 2;

    // `ipv4`: for SOCKS4, the host's address, looked up by the caller (or the host itself).
    Socks(const ProxyServer& proxy, const QString& host, quint16 port,
          const QHostAddress& ipv4 = {});

    void start() override;
    qsizetype feed(QByteArrayView bytes) override;
    void feedEnd() override;

    // What a reply code means.
    static QAbstractSocket::SocketError Socks5Refusal(quint8 code);
    static QAbstractSocket::SocketError Socks4Refusal(quint8 code);

private:
    enum class Step { Method, Login, Reply5, Reply4, Done };

    void writeRequest5();
    qsizetype takeReply5(QByteArrayView bytes);

    ProxyServer::Kind m_kind;
    QString m_host;
    quint16 m_port;
    QHostAddress m_ipv4;
    QByteArray m_user;
    QByteArray m_password;
    bool m_offersLogin = false;
    Step m_step = Step::Method;
};
