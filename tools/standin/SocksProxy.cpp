/*
 * Takes SOCKS clients through their handshake as a small state machine and then relays their bytes
 * to a port on 127.0.0.1. Incoming bytes gather in a per-client buffer, from which takeMessage
 * cuts one whole message at a time, moving the client's step from greeting through login to
 * request. Step 3 ends the parsing, whether the client was refused or handed to tie, so that later
 * bytes are left to the relay. Bytes sent early, behind the request, stay in the buffer until the
 * outgoing connection is up.
 */
#include "SocksProxy.h"

#include <QTcpSocket>

namespace {

// Plain char may be signed: without the cast a byte such as 0xFF would read as -1 and spoil
// lengths and shifts.
quint8 at(const QByteArray& bytes, qsizetype i)
{
    return quint8(bytes.at(i));
}

// Network byte order, high byte first: 0x1F 0x90 gives 8080. The caller must have checked that
// both bytes are there.
quint16 portAt(const QByteArray& bytes, qsizetype i)
{
    return quint16((at(bytes, i) << 8) | at(bytes, i + 1));
}

} // namespace

SocksProxy::SocksProxy(QObject* parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &SocksProxy::onNewConnection);
}

SocksProxy::~SocksProxy()
{
    m_server.close();
}

bool SocksProxy::listen(quint16 port, const QHostAddress& address)
{
    return m_server.listen(address, port);
}

void SocksProxy::onNewConnection()
{
    // One signal may stand for several waiting connections, so the queue is emptied here.
    while (QTcpSocket* client = m_server.nextPendingConnection()) {
        ++m_connections;
        client->setParent(this);
        m_clients.insert(client, {});
        connect(client, &QTcpSocket::readyRead, this, [this, client] { onClientData(client); });
        connect(client, &QTcpSocket::disconnected, this, [this, client] {
            // The state goes first, so a later lookup of this socket finds nothing; the socket
            // itself is still emitting, hence deleteLater.
            m_clients.remove(client);
            client->deleteLater();
        });
    }
}

void SocksProxy::onClientData(QTcpSocket* client)
{
    auto it = m_clients.find(client);
    if (it == m_clients.end() || it->step > 2)
        return;
    it->buffer += client->readAll();
    // One read can hold several messages, such as a greeting with its request, so parsing goes on
    // until a call returns false.
    while (takeMessage(client)) {
    }
}

bool SocksProxy::takeMessage(QTcpSocket* client)
{
    auto it = m_clients.find(client);
    if (it == m_clients.end() || it->step > 2 || it->buffer.isEmpty())
        return false;
    Client& state = *it;
    const QByteArray& b = state.buffer;
    // Callers set step to 3 first, so nothing more is parsed while the socket closes.
    // disconnectFromHost still sends the reply already written, and the false ends the caller's
    // loop.
    const auto refuse = [client](const QByteArray& reply) {
        client->write(reply);
        client->disconnectFromHost();
        return false;
    };

    if (state.step == 0 && at(b, 0) == 4) {
        // VN CD DSTPORT DSTIP USERID NUL
        const qsizetype end = b.indexOf('\0', 8);
        // The search starts at 8 because the port and address may hold zero bytes themselves. With
        // the user "bob" the NUL is at 11, and 12 bytes are removed.
        if (b.size() < 9 || end < 0)
            return false;
        Request request;
        request.version = 4;
        request.addressType = 1;
        request.port = portAt(b, 2);
        request.host =
            QHostAddress(quint32((at(b, 4) << 24) | (at(b, 5) << 16) | (at(b, 6) << 8) | at(b, 7)))
                .toString();
        request.user = b.mid(8, end - 8);
        m_requests.append(request);
        state.buffer.remove(0, end + 1);
        state.step = 3;
        if (!rawReply.isEmpty())
            return refuse(rawReply);
        if (refusal != 0)
            return refuse(QByteArray(1, '\0') + char(refusal) + QByteArray(6, '\0'));
        // The explicit length matters: taken as a C string, the literal would end at its first
        // zero byte.
        tie(client, request.port, QByteArray("\x00\x5A\x00\x00\x00\x00\x00\x00", 8));
        return false;
    }
    if (state.step == 0) {
        // VER NMETHODS METHODS
        if (b.size() < 2 || b.size() < 2 + at(b, 1))
            return false;
        // Both values are copied out before the removal, since b refers to the very buffer being
        // cut.
        const int version = at(b, 0);
        const QByteArray methods = b.mid(2, at(b, 1));
        state.buffer.remove(0, 2 + methods.size());
        if (!rawGreeting.isEmpty()) {
            state.step = 3;
            return refuse(rawGreeting);
        }
        const char wanted = credentials.isEmpty() ? '\x00' : '\x02';
        if (version != 5 || !methods.contains(wanted)) {
            state.step = 3;
            return refuse("\x05\xFF");
        }
        client->write(QByteArray("\x05", 1) + wanted);
        state.step = credentials.isEmpty() ? 2 : 1;
        return true;
    }
    if (state.step == 1) {
        // VER ULEN UNAME PLEN PASSWD
        if (b.size() < 2 || b.size() < 3 + at(b, 1) ||
            b.size() < 3 + at(b, 1) + at(b, 2 + at(b, 1)))
            return false;
        // The password's length byte follows the name: with a 3-byte name and a 2-byte password it
        // is at 5, and the message has 8 bytes. The size tests run in that order so that this byte
        // is not read before it has arrived.
        const QByteArray user = b.mid(2, at(b, 1));
        const QByteArray password = b.mid(3 + at(b, 1), at(b, 2 + at(b, 1)));
        state.buffer.remove(0, 3 + user.size() + password.size());
        state.user = user;
        if (user + ':' + password != credentials) {
            state.step = 3;
            return refuse(QByteArray("\x01\x01", 2));
        }
        state.signedOn = true;
        client->write(QByteArray("\x01\x00", 2));
        state.step = 2;
        return true;
    }
    // VER CMD RSV ATYP DST.ADDR DST.PORT
    if (b.size() < 5)
        return false;
    Request request;
    request.version = 5;
    request.addressType = at(b, 3);
    request.user = state.user;
    request.signedOn = state.signedOn;
    qsizetype length = 0;
    if (request.addressType == 1) {
        length = 4 + 4 + 2;
        if (b.size() < length)
            return false;
        request.host =
            QHostAddress(quint32((at(b, 4) << 24) | (at(b, 5) << 16) | (at(b, 6) << 8) | at(b, 7)))
                .toString();
    } else if (request.addressType == 3) {
        // A 9-letter name makes 16 bytes, with the port in the last two.
        length = 4 + 1 + at(b, 4) + 2;
        if (b.size() < length)
            return false;
        request.host = QString::fromLatin1(b.mid(5, at(b, 4)));
    } else if (request.addressType == 4) {
        length = 4 + 16 + 2;
        if (b.size() < length)
            return false;
        request.host = QHostAddress(reinterpret_cast<const quint8*>(b.constData() + 4)).toString();
    } else {
        // An unknown address type gives no message length, so the request is refused without being
        // recorded.
        state.step = 3;
        return refuse(QByteArray("\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    }
    request.port = portAt(b, length - 2);
    m_requests.append(request);
    state.buffer.remove(0, length);
    state.step = 3;
    if (!rawReply.isEmpty())
        return refuse(rawReply);
    if (refusal != 0)
        return refuse(QByteArray("\x05", 1) + char(refusal) +
                      QByteArray("\x00\x01\x00\x00\x00\x00\x00\x00", 8));
    tie(client, request.port, QByteArray("\x05\x00\x00\x01\x7F\x00\x00\x01\x00\x00", 10));
    return false;
}

// The outgoing socket is the client's child and goes with it. Each lambda has the other socket as
// its context, so it is dropped when that one is destroyed.
void SocksProxy::tie(QTcpSocket* client, quint16 port, const QByteArray& success)
{
    auto* server = new QTcpSocket(client);
    connect(server, &QTcpSocket::connected, client, [this, client, server, success] {
        // Success is reported once the connection stands, ahead of anything the server sends; the
        // early bytes then go out once, as exchange empties the buffer.
        client->write(success);
        const auto it = m_clients.find(client);
        if (it != m_clients.end())
            server->write(std::exchange(it->buffer, {}));
    });
    connect(server, &QTcpSocket::errorOccurred, client, [client, server] {
        // Before the connection is made, an error closes the client without a SOCKS reply;
        // afterwards the disconnected handler below does the closing.
        if (server->state() == QAbstractSocket::ConnectedState)
            return;
        client->disconnectFromHost();
    });
    connect(server, &QTcpSocket::readyRead, client, [server, client] {
        if (client->state() == QAbstractSocket::ConnectedState)
            client->write(server->readAll());
    });
    connect(client, &QTcpSocket::readyRead, server, [server, client] {
        if (server->state() == QAbstractSocket::ConnectedState)
            server->write(client->readAll());
    });
    connect(server, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
    connect(client, &QTcpSocket::disconnected, server, [server] { server->disconnectFromHost(); });
    server->connectToHost(QHostAddress::LocalHost, port);
}
