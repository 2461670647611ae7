/*
 * An HTTP proxy on the loopback address that can refuse, ignore or forward requests as its
 * settings say. Bytes from a client gather in its Client entry, and takeRequest() cuts requests
 * from them, records each one and decides its fate. A refusal may leave the connection open for
 * another try, which NTLM's exchange depends on. Any other outcome ties the connection: parsing
 * stops, and for a forwarded request pipe() carries the bytes both ways. The upstream is always on
 * this machine; only the port comes from the request.
 */
#include "ForwardProxy.h"

#include <QTcpSocket>
#include <QUrl>
#include <QtEndian>

namespace {

void appendLe16(QByteArray& out, quint16 value)
{
    out.append(char(value & 0xFF));
    out.append(char(value >> 8));
}

void appendLe32(QByteArray& out, quint32 value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.append(char((value >> shift) & 0xFF));
}

// Two bytes per UTF-16 unit, so "PROXY" takes 10. The length fields of the message count these
// bytes, not letters.
QByteArray utf16le(const QString& text)
{
    QByteArray out;
    for (QChar c : text)
        appendLe16(out, c.unicode());
    return out;
}

// NTLM's second message (MS-NLMP 2.2.1.2), as a proxy's challenge: a domain, a fixed server
// challenge and the target information a client needs for NTLMv2.
QByteArray ntlmChallenge()
{
    const QByteArray domain = utf16le(QStringLiteral("QUILLBOX"));
    const QByteArray computer = utf16le(QStringLiteral("PROXY"));
    QByteArray info;
    // Each entry is an id, a length in bytes and the value; id 0 with length 0 ends the list.
    appendLe16(info, 2); // MsvAvNbDomainName
    appendLe16(info, quint16(domain.size()));
    info += domain;
    appendLe16(info, 1); // MsvAvNbComputerName
    appendLe16(info, quint16(computer.size()));
    info += computer;
    appendLe16(info, 0); // MsvAvEOL
    appendLe16(info, 0);

    // UNICODE | REQUEST_TARGET | NTLM | ALWAYS_SIGN | TARGET_TYPE_DOMAIN |
    // EXTENDED_SESSIONSECURITY | TARGET_INFO | 128 | 56
    const quint32 flags = 0x00000001 | 0x00000004 | 0x00000200 | 0x00008000 | 0x00010000 |
                          0x00080000 | 0x00800000 | 0x20000000 | 0x80000000;
    // 8 of signature, 4 of type, 8 for the domain's lengths and offset, 4 of flags, 8 of
    // challenge, 8 reserved and 8 for the target information's lengths and offset.
    constexpr int HeaderBytes = 48;
    // The explicit size keeps the closing zero byte, which belongs to the signature.
    QByteArray message("NTLMSSP\0", 8);
    appendLe32(message, 2);
    appendLe16(message, quint16(domain.size()));
    appendLe16(message, quint16(domain.size()));
    appendLe32(message, HeaderBytes);
    appendLe32(message, flags);
    message += QByteArray("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
    message += QByteArray(8, '\0');
    appendLe16(message, quint16(info.size()));
    appendLe16(message, quint16(info.size()));
    // Offsets count from the start of the message: the domain is at 48 and takes 16 bytes, so the
    // information starts at 64. The order of the return below must match.
    appendLe32(message, quint32(HeaderBytes + domain.size()));
    return message + domain + info;
}

// Which of NTLM's messages a Proxy-Authorization carries: 1 (the first leg), 3 (the last), or 0.
quint32 ntlmLeg(const QByteArray& authorization)
{
    if (!authorization.startsWith("NTLM "))
        return 0;
    const QByteArray message = QByteArray::fromBase64(authorization.mid(5).trimmed());
    // The signature takes 8 bytes and the type number 4, so anything shorter has no type to read.
    if (message.size() < 12 || !message.startsWith(QByteArray("NTLMSSP\0", 8)))
        return 0;
    return qFromLittleEndian<quint32>(message.constData() + 8);
}

// A missing header or an unreadable number gives 0, that is, no body to skip.
qint64 contentLength(const QList<QByteArray>& lines)
{
    for (const QByteArray& line : lines) {
        if (line.toLower().startsWith("content-length:"))
            return line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
    }
    return 0;
}

} // namespace

ForwardProxy::ForwardProxy(QObject* parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &ForwardProxy::onNewConnection);
}

ForwardProxy::~ForwardProxy()
{
    m_server.close();
}

bool ForwardProxy::listen(quint16 port)
{
    return m_server.listen(QHostAddress::LocalHost, port);
}

QString ForwardProxy::url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void ForwardProxy::onNewConnection()
{
    while (QTcpSocket* client = m_server.nextPendingConnection()) {
        ++m_connections;
        client->setParent(this);
        Client state;
        // Counted from 1 and kept in the log, so requests sent over the same connection can be
        // told from those on a new one.
        state.number = m_connections;
        m_clients.insert(client, state);
        connect(client, &QTcpSocket::readyRead, this, [this, client] { onClientData(client); });
        connect(client, &QTcpSocket::disconnected, this, [this, client] {
            ++m_closed;
            // The entry goes before the socket is deleted, so the map never keeps a pointer to a
            // deleted client.
            m_clients.remove(client);
            client->deleteLater();
        });
    }
}

void ForwardProxy::onClientData(QTcpSocket* client)
{
    auto it = m_clients.find(client);
    // A tied client's bytes are left in the socket, where pipe() or the connected handler picks
    // them up.
    if (it == m_clients.end() || it->tied)
        return;
    it->buffer += client->readAll();
    // One read may hold several requests. takeRequest() returns true only after a refusal that
    // keeps the connection, when another request may follow.
    while (takeRequest(client)) {
    }
}

bool ForwardProxy::takeRequest(QTcpSocket* client)
{
    auto it = m_clients.find(client);
    if (it == m_clients.end() || it->tied)
        return false;
    Client& state = *it;
    // The body of a request refused before is no request of its own.
    const qint64 dropped = std::min<qint64>(state.discard, state.buffer.size());
    state.buffer.remove(0, dropped);
    state.discard -= dropped;
    // With 1000 bytes to drop and 300 here, 700 remain to be dropped and nothing is parsed until
    // they have come.
    if (state.discard > 0)
        return false;
    const QByteArray buffer = state.buffer;
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return false;
    QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    for (QByteArray& line : lines)
        line = line.trimmed();
    const QList<QByteArray> requestLine = lines.takeFirst().split(' ');
    const QByteArray rest = buffer.mid(headEnd + 4);
    state.buffer = rest;
    if (requestLine.size() != 3) {
        // Aborting can run the disconnected handler at once, which removes this client's entry, so
        // `state` must not be used after it.
        client->abort();
        return false;
    }
    const QByteArray method = requestLine[0];
    const QByteArray target = requestLine[1];
    m_seen.append(QString::fromLatin1(method + ' ' + target));
    emit requestSeen(m_seen.constLast());
    bool accepted = false;
    bool ntlmFirstLeg = false;
    bool carried = false;
    for (const QByteArray& line : std::as_const(lines)) {
        if (!line.toLower().startsWith("proxy-authorization:"))
            continue;
        carried = true;
        ++m_withCredentials;
        m_seenWithCredentials.append(m_seen.constLast());
        const QByteArray value = line.mid(line.indexOf(':') + 1).trimmed();
        // Basic credentials must match exactly. NTLM's third message counts only if the previous
        // request on this connection was answered with a challenge.
        accepted = (!acceptedCredentials.isEmpty() &&
                    value == "Basic " + acceptedCredentials.toBase64()) ||
                   (acceptNtlm && state.ntlmChallenged && ntlmLeg(value) == 3);
        ntlmFirstLeg = ntlmLeg(value) == 1;
    }
    // A challenge holds for the next request only; refuse() sets the mark again if this one is
    // another first leg.
    state.ntlmChallenged = false;
    m_log.append({m_seen.constLast(), state.number, carried});

    // Comes before the credentials check, so a tunnel gets 403 whether or not the client has
    // signed in.
    if (refuseTunnels && method == "CONNECT") {
        state.tied = true;
        client->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        client->disconnectFromHost();
        return false;
    }
    if (askForCredentials && !accepted) {
        // The refused request's body may still be on its way. Without this count its bytes would
        // be read as the next request line.
        state.discard = method == "CONNECT" ? 0 : contentLength(lines);
        refuse(client, ntlmFirstLeg);
        return keepRefusals;
    }
    state.tied = true;
    // The client stays connected and gets no answer, so it is left to its own timeout.
    if (method == "CONNECT" && silentTunnels)
        return false;
    if (method == "CONNECT" && !tunnelAnswer.isEmpty()) {
        client->write(tunnelAnswer);
        client->disconnectFromHost();
        return false;
    }

    quint16 port = 0;
    QByteArray head;
    if (method == "CONNECT") {
        // "example.org:8443" gives 8443; the host is not used.
        port = target.mid(target.lastIndexOf(':') + 1).toUShort();
    } else {
        // One request per connection: the server is told to close after its answer.
        const QUrl url = QUrl::fromEncoded(target);
        port = quint16(url.port(80));
        head = method + ' ' + url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority) + ' ' +
               requestLine[2] + "\r\n";
        for (const QByteArray& line : std::as_const(lines)) {
            const QByteArray name = line.left(line.indexOf(':')).toLower();
            // The credentials were the proxy's, as every proxy has it: the server never sees them.
            if (name != "connection" && name != "proxy-connection" && name != "keep-alive" &&
                name != "proxy-authorization")
                head += line + "\r\n";
        }
        head += "Connection: close\r\n\r\n" + rest;
    }
    state.buffer.clear();

    // Owned by the client, so it is deleted together with it.
    auto* server = new QTcpSocket(client);
    connect(server, &QTcpSocket::connected, client, [client, server, method, head, rest] {
        if (method == "CONNECT") {
            // Sent only now, when the upstream is really open; a failed connection gets 502
            // instead.
            client->write("HTTP/1.1 200 Connection established\r\n\r\n");
            server->write(rest);
        } else {
            server->write(head);
        }
        // Bytes that came while connecting are still in the client's socket and their signal has
        // passed, so they are fetched here, after the part already taken in `rest`.
        server->write(client->readAll());
    });
    connect(server, &QTcpSocket::errorOccurred, client, [client, server, method] {
        // Once connected, an error needs no answer of its own: the disconnected handlers close the
        // other side.
        if (server->state() == QAbstractSocket::ConnectedState)
            return;
        if (method == "CONNECT")
            client->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        client->disconnectFromHost();
    });
    connect(server, &QTcpSocket::readyRead, client,
            [this, server, client] { pipe(server, client); });
    connect(client, &QTcpSocket::readyRead, server,
            [this, server, client] { pipe(client, server); });
    connect(server, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
    connect(client, &QTcpSocket::disconnected, server, [server] { server->disconnectFromHost(); });
    server->connectToHost(QHostAddress::LocalHost, port);
    return false;
}

void ForwardProxy::refuse(QTcpSocket* client, bool ntlmFirstLeg)
{
    QByteArray answer = "HTTP/1.1 407 Proxy Authentication Required\r\n";
    if (ntlmFirstLeg) {
        answer += "Proxy-Authenticate: NTLM " + ntlmChallenge().toBase64() + "\r\n";
        // The third message has to come over this same connection, so the mark is set only if the
        // connection stays open.
        m_clients[client].ntlmChallenged = keepRefusals;
    } else {
        for (const QByteArray& challenge : std::as_const(challenges))
            answer += "Proxy-Authenticate: " + challenge + "\r\n";
    }
    if (keepRefusals) {
        // The length tells the client where the page ends, so it can send its next request on this
        // connection.
        answer +=
            "Content-Type: text/html\r\nContent-Length: " + QByteArray::number(refusalPage.size()) +
            "\r\n\r\n" + refusalPage;
        client->write(answer);
        return;
    }
    // Keeps bytes that arrive while the connection closes from being parsed as a new request.
    m_clients[client].tied = true;
    client->write(answer + "Content-Length: 0\r\nConnection: close\r\n\r\n");
    client->disconnectFromHost();
}

void ForwardProxy::pipe(QTcpSocket* from, QTcpSocket* to)
{
    // Until the other side is connected the data stays unread in `from`, so nothing is lost while
    // the upstream is being opened.
    if (to->state() == QAbstractSocket::ConnectedState)
        to->write(from->readAll());
}
