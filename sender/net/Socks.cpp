#include "net/Socks.h"

#include <QUrl>

namespace {

constexpr char NoAuthentication = 0x00;
constexpr char UserPassword = 0x02;
constexpr quint8 NoAcceptableMethod = 0xFF;

void appendPort(QByteArray& out, quint16 port)
{
    out.append(char(port >> 8));
    out.append(char(port & 0xFF));
}

quint8 byteAt(QByteArrayView bytes, qsizetype i)
{
    return quint8(bytes[i]);
}

} // namespace

Socks::Socks(const ProxyServer& proxy, const QString& host, quint16 port, const QHostAddress& ipv4)
    : m_kind(proxy.kind), m_host(host), m_port(port), m_ipv4(ipv4), m_user(proxy.user.toUtf8()),
      m_password(proxy.password.toUtf8())
{
    // RFC 1929 has a byte for each length; a user it cannot carry is not offered.
    m_offersLogin = !m_user.isEmpty() && m_user.size() <= 255 && m_password.size() <= 255;
}

void Socks::start()
{
    m_outcome = Outcome::Pending;
    if (m_kind == ProxyServer::Kind::Socks4) {
        if (m_ipv4.protocol() != QAbstractSocket::IPv4Protocol) {
            fail(QAbstractSocket::HostNotFoundError);
            return;
        }
        // VN CD DSTPORT DSTIP USERID NUL; the user of the proxy's URL is the user id.
        m_output += QByteArray("\x04\x01", 2);
        appendPort(m_output, m_port);
        const quint32 address = m_ipv4.toIPv4Address();
        for (int shift = 24; shift >= 0; shift -= 8)
            m_output.append(char((address >> shift) & 0xFF));
        m_output += m_user.left(m_user.indexOf('\0') < 0 ? m_user.size() : m_user.indexOf('\0'));
        m_output.append('\0');
        m_step = Step::Reply4;
        return;
    }
    m_output += "\x05";
    if (m_offersLogin)
        m_output += QByteArray("\x02", 1) + NoAuthentication + UserPassword;
    else
        m_output += QByteArray("\x01", 1) + NoAuthentication;
    m_step = Step::Method;
}

void Socks::writeRequest5()
{
    // VER CMD RSV ATYP DST.ADDR DST.PORT
    m_output += QByteArray("\x05\x01\x00", 3);
    const QHostAddress literal(m_host);
    if (literal.protocol() == QAbstractSocket::IPv4Protocol) {
        m_output.append('\x01');
        const quint32 address = literal.toIPv4Address();
        for (int shift = 24; shift >= 0; shift -= 8)
            m_output.append(char((address >> shift) & 0xFF));
    } else if (literal.protocol() == QAbstractSocket::IPv6Protocol) {
        m_output.append('\x04');
        const Q_IPV6ADDR address = literal.toIPv6Address();
        m_output.append(reinterpret_cast<const char*>(address.c), 16);
    } else {
        // The name, for the proxy to look up: no lookup here goes around it.
        const QByteArray name = QUrl::toAce(m_host);
        if (name.isEmpty() || name.size() > 255) {
            fail(QAbstractSocket::HostNotFoundError);
            return;
        }
        m_output.append('\x03');
        m_output.append(char(name.size()));
        m_output += name;
    }
    appendPort(m_output, m_port);
    m_step = Step::Reply5;
}

qsizetype Socks::feed(QByteArrayView bytes)
{
    if (m_outcome != Outcome::Pending)
        return 0;
    switch (m_step) {
    case Step::Method: {
        if (bytes.size() < 2)
            return 0;
        const quint8 method = byteAt(bytes, 1);
        if (byteAt(bytes, 0) != 0x05)
            fail(QAbstractSocket::ProxyProtocolError);
        else if (method == NoAcceptableMethod)
            fail(QAbstractSocket::ProxyConnectionRefusedError);
        else if (method == quint8(UserPassword) && m_offersLogin) {
            // VER ULEN UNAME PLEN PASSWD
            m_output += '\x01' + QByteArray(1, char(m_user.size())) + m_user +
                        QByteArray(1, char(m_password.size())) + m_password;
            m_step = Step::Login;
        } else if (method == quint8(NoAuthentication))
            writeRequest5();
        else
            fail(QAbstractSocket::ProxyProtocolError);
        return 2;
    }
    case Step::Login:
        if (bytes.size() < 2)
            return 0;
        // Its version byte is read as curl reads it: only the status counts.
        if (byteAt(bytes, 1) != 0x00)
            fail(QAbstractSocket::ProxyConnectionRefusedError);
        else
            writeRequest5();
        return 2;
    case Step::Reply5:
        return takeReply5(bytes);
    case Step::Reply4: {
        if (bytes.size() < 2)
            return 0;
        const quint8 code = byteAt(bytes, 1);
        if (byteAt(bytes, 0) != 0x00) {
            fail(QAbstractSocket::ProxyProtocolError);
            return 2;
        }
        if (code != 0x5A) {
            fail(Socks4Refusal(code));
            return 2;
        }
        // VN CD DSTPORT DSTIP
        if (bytes.size() < 8)
            return 0;
        m_step = Step::Done;
        m_outcome = Outcome::Open;
        return 8;
    }
    case Step::Done:
        break;
    }
    return 0;
}

qsizetype Socks::takeReply5(QByteArrayView bytes)
{
    if (bytes.size() < 2)
        return 0;
    const quint8 code = byteAt(bytes, 1);
    if (byteAt(bytes, 0) != 0x05) {
        fail(QAbstractSocket::ProxyProtocolError);
        return 2;
    }
    if (code != 0x00) {
        fail(Socks5Refusal(code));
        return 2;
    }
    // VER REP RSV ATYP BND.ADDR BND.PORT: the bound address is the proxy's business.
    if (bytes.size() < 5)
        return 0;
    qsizetype length = 0;
    switch (byteAt(bytes, 3)) {
    case 0x01:
        length = 4 + 4 + 2;
        break;
    case 0x04:
        length = 4 + 16 + 2;
        break;
    case 0x03:
        length = 4 + 1 + byteAt(bytes, 4) + 2;
        break;
    default:
        fail(QAbstractSocket::ProxyProtocolError);
        return 4;
    }
    if (bytes.size() < length)
        return 0;
    m_step = Step::Done;
    m_outcome = Outcome::Open;
    return length;
}

void Socks::feedEnd()
{
    if (m_outcome == Outcome::Pending)
        fail(QAbstractSocket::ProxyConnectionClosedError);
}

QAbstractSocket::SocketError Socks::Socks5Refusal(quint8 code)
{
    switch (code) {
    case 0x01: // general failure
    case 0x02: // not allowed by the proxy's rules
    case 0x03: // network unreachable
    case 0x04: // host unreachable
    case 0x05: // connection refused
    case 0x07: // command not supported
    case 0x08: // address type not supported
        return QAbstractSocket::ProxyConnectionRefusedError;
    case 0x06: // TTL expired
        return QAbstractSocket::ProxyConnectionTimeoutError;
    default:
        return QAbstractSocket::ProxyProtocolError;
    }
}

QAbstractSocket::SocketError Socks::Socks4Refusal(quint8 code)
{
    switch (code) {
    case 0x5B: // rejected or failed
    case 0x5C: // the client's identd not reachable
    case 0x5D: // identd's user differs
        return QAbstractSocket::ProxyConnectionRefusedError;
    default:
        return QAbstractSocket::ProxyProtocolError;
    }
}
