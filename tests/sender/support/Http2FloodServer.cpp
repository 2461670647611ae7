/*
 * Answers https requests with a repeating text, paced by the client. onReadyRead() gathers the
 * decrypted bytes and cuts them into frames, frame() turns each into changes of windows and
 * streams, and pump() writes body data from that state. pump() runs again whenever encrypted bytes
 * leave the socket, so a started answer keeps itself going. A client's whole state is its entry in
 * m_connections, made before the TLS handshake and removed on disconnect.
 */
#include "Http2FloodServer.h"

#include <QFile>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QtEndian>

#include "LoopbackHttpServer.h"

namespace {

const QByteArray Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
enum FrameType : quint8 {
    Data = 0,
    Headers = 1,
    RstStream = 3,
    Settings = 4,
    Ping = 6,
    GoAway = 7,
    WindowUpdate = 8
};
constexpr quint8 Ack = 0x1;
constexpr quint8 EndHeaders = 0x4;
// HTTP/2's default frame limit, which a peer must accept, so the client's own setting need not be
// read.
constexpr qsizetype MaxFrame = 16384;

// Builds the 9-byte header (24-bit length, type, flags, 31-bit stream number) and adds the
// payload. A payload of 16384 bytes gives the length bytes 00 40 00.
QByteArray frameBytes(quint8 type, quint8 flags, quint32 stream, const QByteArray& payload)
{
    QByteArray out(9, '\0');
    const auto n = quint32(payload.size());
    out[0] = char(n >> 16);
    out[1] = char(n >> 8);
    out[2] = char(n);
    out[3] = char(type);
    out[4] = char(flags);
    qToBigEndian(stream & 0x7fffffffu, out.data() + 5);
    return out + payload;
}

} // namespace

Http2FloodServer::Http2FloodServer(QByteArray text, QObject* parent)
    : QTcpServer(parent), m_text(std::move(text))
{
}

Http2FloodServer::~Http2FloodServer()
{
    close();
    const auto sockets = m_connections.keys();
    for (QSslSocket* socket : sockets) {
        // Disconnected first: abort() would otherwise run the disconnected handler, which changes
        // m_connections and schedules a second deletion.
        socket->disconnect(this);
        socket->abort();
        delete socket;
    }
}

bool Http2FloodServer::start()
{
    // Port 0 lets the system pick a free one; url() is right only after this.
    return listen(QHostAddress::LocalHost, 0);
}

QString Http2FloodServer::url() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(serverPort());
}

void Http2FloodServer::incomingConnection(qintptr descriptor)
{
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    QSslConfiguration config = socket->sslConfiguration();
    config.setAllowedNextProtocols(
        {QSslConfiguration::ALPNProtocolHTTP2, QSslConfiguration::NextProtocolHttp1_1});
    config.setLocalCertificateChain(QSslCertificate::fromPath(
        LoopbackHttpServer::testCertificate(QStringLiteral("server.crt"))));
    QFile key(LoopbackHttpServer::testCertificate(QStringLiteral("server.key")));
    if (key.open(QIODevice::ReadOnly))
        config.setPrivateKey(QSslKey(&key, QSsl::Rsa, QSsl::Pem));
    socket->setSslConfiguration(config);
    Connection fresh;
    // With Stream's default of 0, pumpHttp1() would send body text ahead of the status line.
    fresh.http1Answer.sent = -1;
    m_connections.insert(socket, fresh);
    connect(socket, &QSslSocket::encrypted, this, [this, socket] {
        // A client that negotiates no protocol at all is also served as HTTP/1.1.
        if (socket->sslConfiguration().nextNegotiatedProtocol() !=
            QSslConfiguration::ALPNProtocolHTTP2) {
            m_connections[socket].http1 = true;
            return;
        }
        // The server's preface: its settings, all defaults.
        socket->write(frameBytes(Settings, 0, 0, {}));
    });
    connect(socket, &QSslSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
    // pump() stops when enough is queued; this signal is what resumes it.
    connect(socket, &QSslSocket::encryptedBytesWritten, this, [this, socket] { pump(socket); });
    connect(socket, &QSslSocket::disconnected, this, [this, socket] {
        m_connections.remove(socket);
        socket->deleteLater();
    });
    socket->startServerEncryption();
}

void Http2FloodServer::onReadyRead(QSslSocket* socket)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    Connection& c = *it;
    c.buffer += socket->readAll();
    if (c.http1) {
        // One request per connection: once its head is in, the answer starts and never ends.
        if (c.http1Answer.sent < 0 && c.buffer.contains("\r\n\r\n")) {
            ++m_requests;
            ++m_http1Requests;
            c.http1Answer.sent = 0;
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n");
        }
        c.buffer.clear();
        pumpHttp1(socket, c);
        return;
    }
    if (!c.prefaceSeen) {
        // TCP may deliver the preface in pieces, so a short buffer waits for the next read.
        if (c.buffer.size() < Preface.size())
            return;
        if (!c.buffer.startsWith(Preface)) {
            // The disconnected handler removes this entry, so c must not be touched after the
            // abort.
            socket->abort();
            return;
        }
        c.prefaceSeen = true;
        ++m_prefaces;
        c.buffer.remove(0, Preface.size());
    }
    while (c.buffer.size() >= 9) {
        const auto* b = reinterpret_cast<const uchar*>(c.buffer.constData());
        const qsizetype length = (b[0] << 16) | (b[1] << 8) | b[2];
        // An incomplete frame stays buffered: with length 8, nothing is taken until 17 bytes are
        // there.
        if (c.buffer.size() < 9 + length)
            break;
        const quint8 type = b[3];
        const quint8 flags = b[4];
        const quint32 stream = qFromBigEndian<quint32>(b + 5) & 0x7fffffffu;
        // b points into the buffer, so every field and the payload are copied out before the
        // removal.
        const QByteArray payload = c.buffer.mid(9, length);
        c.buffer.remove(0, 9 + length);
        frame(socket, c, type, flags, stream, payload);
    }
    pump(socket);
}

void Http2FloodServer::frame(QSslSocket* socket, Connection& c, quint8 type, quint8 flags,
                             quint32 stream, const QByteArray& payload)
{
    const auto* p = reinterpret_cast<const uchar*>(payload.constData());
    switch (type) {
    case Settings:
        if (flags & Ack)
            return;
        for (qsizetype i = 0; i + 6 <= payload.size(); i += 6) {
            if (qFromBigEndian<quint16>(p + i) == 0x4) { // SETTINGS_INITIAL_WINDOW_SIZE
                const qint64 value = qFromBigEndian<quint32>(p + i + 2);
                // A new initial window shifts open streams by the difference and may leave them
                // negative. With 60000 of 65535 bytes sent, a change to 1000 turns 5535 into
                // -59000, and pump() waits until updates lift it above zero.
                for (Stream& s : c.streams)
                    s.window += value - c.initialStreamWindow;
                c.initialStreamWindow = value;
            }
        }
        socket->write(frameBytes(Settings, Ack, 0, {}));
        return;
    case WindowUpdate:
        // Stream 0 means the whole connection. Updates for a stream already finished or reset are
        // dropped, since operator[] would create it anew.
        if (payload.size() == 4) {
            const qint64 increment = qFromBigEndian<quint32>(p) & 0x7fffffffu;
            if (stream == 0)
                c.window += increment;
            else if (c.streams.contains(stream))
                c.streams[stream].window += increment;
        }
        return;
    case Headers: {
        // Any request: the answer's head is ":status: 200" (index 8 of the static table).
        ++m_requests;
        Stream s;
        s.window = c.initialStreamWindow;
        c.streams.insert(stream, s);
        // Without END_STREAM the stream stays open for the body that pump() sends.
        socket->write(frameBytes(Headers, EndHeaders, stream, QByteArray(1, char(0x88))));
        return;
    }
    case RstStream:
        c.streams.remove(stream);
        return;
    case Ping:
        // Only a request is answered, with its own payload; answering an acknowledgement could go
        // on forever.
        if (!(flags & Ack))
            socket->write(frameBytes(Ping, Ack, 0, payload));
        return;
    case GoAway:
        socket->disconnectFromHost();
        return;
    default:
        return;
    }
}

void Http2FloodServer::pump(QSslSocket* socket)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end() || socket->state() != QAbstractSocket::ConnectedState)
        return;
    Connection& c = *it;
    if (c.http1) {
        pumpHttp1(socket, c);
        return;
    }
    for (auto s = c.streams.begin(); s != c.streams.end();) {
        // Data needs room in both windows. The 256 KiB bound counts plain and encrypted bytes
        // still queued, so a slow client does not make the answer pile up in memory.
        while (c.window > 0 && s->window > 0 && s->sent < maxBytes &&
               socket->bytesToWrite() + socket->encryptedBytesToWrite() < 256 * 1024) {
            // With both windows at 65535, the frames are three of 16384 and one of 16383, then the
            // loop stops.
            const qsizetype n = std::min({MaxFrame, qsizetype(c.window), qsizetype(s->window),
                                          qsizetype(maxBytes - s->sent)});
            socket->write(frameBytes(Data, 0, s.key(), nextText(*s, n)));
            c.window -= n;
            s->window -= n;
            s->sent += n;
        }
        if (s->sent >= maxBytes) {
            // An empty DATA frame uses no window, so it can go out even when both are spent.
            socket->write(frameBytes(Data, 0x1, s.key(), {})); // END_STREAM
            s = c.streams.erase(s);
        } else {
            ++s;
        }
    }
}

void Http2FloodServer::pumpHttp1(QSslSocket* socket, Connection& c)
{
    Stream& s = c.http1Answer;
    if (s.sent < 0)
        return;
    while (s.sent < maxBytes &&
           socket->bytesToWrite() + socket->encryptedBytesToWrite() < 256 * 1024) {
        const qsizetype n = std::min(MaxFrame, qsizetype(maxBytes - s.sent));
        socket->write(nextText(s, n));
        s.sent += n;
    }
    // The head gave no Content-Length, so closing the connection is what marks the body's end.
    if (s.sent >= maxBytes)
        socket->disconnectFromHost();
}

// Continues where the stream's last piece ended, wrapping at the end of the text. With 10 bytes of
// text, next at 7 and n = 8, it takes 3 bytes, then 5 from the start, and leaves next at 5. m_text
// must not be empty.
QByteArray Http2FloodServer::nextText(Stream& s, qsizetype n) const
{
    QByteArray data;
    data.reserve(n);
    while (data.size() < n) {
        const qsizetype piece = std::min(n - data.size(), m_text.size() - s.next);
        data.append(m_text.constData() + s.next, piece);
        s.next = (s.next + piece) % m_text.size();
    }
    return data;
}
