#include "ForwardProxy.h"

#include <QPointer>
#include <QTcpSocket>
#include <QUrl>

namespace {
// What a client has sent before its request is taken apart.
const char* const Buffer = "proxyBuffer";
// Set once the client's socket is tied to the server's.
const char* const Tied = "proxyTied";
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
        client->setParent(this);
        connect(client, &QTcpSocket::readyRead, this, [this, client] { onClientData(client); });
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    }
}

void ForwardProxy::onClientData(QTcpSocket* client)
{
    if (client->property(Tied).toBool())
        return;
    QByteArray buffer = client->property(Buffer).toByteArray() + client->readAll();
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        client->setProperty(Buffer, buffer);
        return;
    }
    QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    for (QByteArray& line : lines)
        line = line.trimmed();
    const QList<QByteArray> requestLine = lines.takeFirst().split(' ');
    const QByteArray rest = buffer.mid(headEnd + 4);
    if (requestLine.size() != 3) {
        client->abort();
        return;
    }
    const QByteArray& method = requestLine[0];
    const QByteArray& target = requestLine[1];
    m_seen.append(QString::fromLatin1(method + ' ' + target));
    emit requestSeen(m_seen.constLast());
    bool accepted = false;
    for (const QByteArray& line : std::as_const(lines)) {
        if (!line.toLower().startsWith("proxy-authorization:"))
            continue;
        ++m_withCredentials;
        m_seenWithCredentials.append(m_seen.constLast());
        accepted = !acceptedCredentials.isEmpty() && line.mid(line.indexOf(':') + 1).trimmed() ==
                                                         "Basic " + acceptedCredentials.toBase64();
    }
    client->setProperty(Tied, true);

    if (refuseTunnels && method == "CONNECT") {
        client->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        client->disconnectFromHost();
        return;
    }
    if (askForCredentials && !accepted) {
        client->write("HTTP/1.1 407 Proxy Authentication Required\r\n"
                      "Proxy-Authenticate: Basic realm=\"test\"\r\n"
                      "Content-Length: 0\r\nConnection: close\r\n\r\n");
        client->disconnectFromHost();
        return;
    }

    quint16 port = 0;
    QByteArray head;
    if (method == "CONNECT") {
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

    auto* server = new QTcpSocket(client);
    connect(server, &QTcpSocket::connected, client, [client, server, method, head, rest] {
        if (method == "CONNECT") {
            client->write("HTTP/1.1 200 Connection established\r\n\r\n");
            server->write(rest);
        } else {
            server->write(head);
        }
        server->write(client->readAll());
    });
    connect(server, &QTcpSocket::errorOccurred, client, [client, server, method] {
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
}

void ForwardProxy::pipe(QTcpSocket* from, QTcpSocket* to)
{
    if (to->state() == QAbstractSocket::ConnectedState)
        to->write(from->readAll());
}
