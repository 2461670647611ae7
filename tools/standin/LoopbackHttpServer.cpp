/*
 * Serves scripted HTTP answers over loopback sockets, plain or TLS, and keeps each well-formed
 * request for later inspection. The listener hands sockets to onNewConnection, which gives each
 * one an entry in m_connections; readyRead then drives process, which cuts requests out of that
 * entry's buffer, records them, looks up the answer and passes it to respond or misbehave. An
 * entry's busy and silent flags decide whether later bytes wait or are thrown away. A socket's
 * disconnection removes its entry, so code that may have closed a socket looks the entry up again
 * before using it.
 */
#include "LoopbackHttpServer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>
#include <memory>
#include <zlib.h>

namespace {

// Hands out sockets that encrypt once a certificate is set; plain ones before.
class Listener : public QTcpServer {
public:
    using QTcpServer::QTcpServer;
    QSslCertificate certificate;
    QSslKey key;

protected:
    // The certificate is checked for each connection, so setting one affects the connections
    // accepted afterwards and leaves open ones as they are.
    void incomingConnection(qintptr descriptor) override
    {
        if (certificate.isNull()) {
            QTcpServer::incomingConnection(descriptor);
            return;
        }
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setLocalCertificate(certificate);
        socket->setPrivateKey(key);
        socket->startServerEncryption();
        // The socket is queued while its handshake is still under way; process sees only decrypted
        // bytes, once readyRead reports them.
        addPendingConnection(socket);
    }
};

// A client that sends endless headers is cut off rather than buffered without end.
constexpr qsizetype MaxRequestBytes = 16 * 1024 * 1024;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    }
    return "Status";
}

// Tells a missing header from an empty one, which Request::header cannot, as it returns an empty
// value for both.
bool hasHeader(const QList<LoopbackHttpServer::Header>& headers, QByteArrayView name)
{
    for (const auto& h : headers) {
        if (QByteArrayView(h.first).compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

QByteArray LoopbackHttpServer::Request::path() const
{
    // For "/a?b=1" the index is 2 and the path is "/a"; a target without a question mark is
    // returned whole.
    const qsizetype query = target.indexOf('?');
    return query < 0 ? target : target.left(query);
}

QByteArray LoopbackHttpServer::Request::header(QByteArrayView name) const
{
    for (const auto& h : headers) {
        if (QByteArrayView(h.first).compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

int LoopbackHttpServer::Request::headerCount(QByteArrayView name) const
{
    int n = 0;
    for (const auto& h : headers) {
        if (QByteArrayView(h.first).compare(name, Qt::CaseInsensitive) == 0)
            ++n;
    }
    return n;
}

// m_server is made as a Listener here, which is what makes the static casts in useTls and url
// valid.
LoopbackHttpServer::LoopbackHttpServer(QObject* parent)
    : QObject(parent), m_server(new Listener(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &LoopbackHttpServer::onNewConnection);
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    // The sockets belong to m_server, which goes after the table they are kept in.
    m_server->close();
    const auto sockets = m_connections.keys();
    for (QTcpSocket* socket : sockets) {
        // Without this, abort would emit disconnected into the handler from onNewConnection, which
        // changes m_connections and schedules a second deletion of a socket deleted just below. It
        // also cuts the link that lowers m_misbehaving.
        socket->disconnect(this);
        socket->abort();
        delete socket;
    }
    m_connections.clear();
}

// Returns false with the earlier settings untouched when either file cannot be opened. The key has
// to be an RSA key in PEM form, or it reads as null and the result is false.
bool LoopbackHttpServer::useTls(const QString& certificateFile, const QString& keyFile)
{
    QFile cert(certificateFile);
    QFile key(keyFile);
    if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly))
        return false;
    auto* listener = static_cast<Listener*>(m_server);
    listener->certificate = QSslCertificate(&cert, QSsl::Pem);
    listener->key = QSslKey(&key, QSsl::Rsa, QSsl::Pem);
    return !listener->certificate.isNull() && !listener->key.isNull();
}

QString LoopbackHttpServer::testCertificate(const QString& fileName)
{
    return QStringLiteral(QUILLBOX_TEST_CERTS_DIR "/") + fileName;
}

bool LoopbackHttpServer::listen(quint16 port, const QHostAddress& address)
{
    // Nothing in a test reaches beyond this machine: loopback, or a link-local address of lo.
    if (!address.isLoopback() && !(address.isLinkLocal() && address.scopeId() == u"lo"))
        return false;
    return m_server->listen(address, port);
}

quint16 LoopbackHttpServer::port() const
{
    return m_server->serverPort();
}

QString LoopbackHttpServer::hostAndPort() const
{
    const QHostAddress address = m_server->serverAddress();
    // An IPv6 address has colons of its own, so brackets keep the port apart from it.
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return QStringLiteral("[%1]:%2").arg(address.toString()).arg(port());
    return QStringLiteral("127.0.0.1:%1").arg(port());
}

QString LoopbackHttpServer::url() const
{
    const bool tls = !static_cast<const Listener*>(m_server)->certificate.isNull();
    return (tls ? QStringLiteral("https://") : QStringLiteral("http://")) + hostAndPort();
}

QString LoopbackHttpServer::errorString() const
{
    return m_server->errorString();
}

// A path set before gets the new answer in place of the old. The key may include a query, as
// answerFor tries the full target first.
void LoopbackHttpServer::setAnswer(const QByteArray& path, const Answer& answer)
{
    m_answers.insert(path, answer);
}

void LoopbackHttpServer::setDefaultAnswer(const Answer& answer)
{
    m_default = answer;
}

QList<LoopbackHttpServer::Request> LoopbackHttpServer::requestsTo(QByteArrayView path) const
{
    QList<Request> found;
    for (const auto& r : m_requests) {
        if (r.path() == path)
            found.append(r);
    }
    return found;
}

void LoopbackHttpServer::onNewConnection()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        m_connections.insert(socket, Connection{});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { process(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // The entry goes at once, so a delayed answer that fires later finds nothing; the
            // socket itself is deleted later because it is still emitting this signal.
            m_connections.remove(socket);
            socket->deleteLater();
        });
        // Bytes that came in before readyRead was connected would otherwise wait until the client
        // sent more.
        if (socket->bytesAvailable() > 0)
            process(socket);
    }
}

// Takes as many whole requests from the buffer as it holds, one per turn of the loop. It is
// entered from readyRead, from onNewConnection and from the timer of a delayed answer, and an
// incomplete request stays in the buffer for the next call.
void LoopbackHttpServer::process(QTcpSocket* socket)
{
    auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    if (it->silent) {
        socket->readAll();
        return;
    }
    it->buffer += socket->readAll();
    // While a delayed answer is pending, further requests are only collected, which keeps answers
    // in the order of their requests. The timer calls process again to take them up.
    if (it->busy)
        return;

    for (;;) {
        QByteArray& buffer = it->buffer;
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0) {
            // The limit here applies while the end of the headers has not come; a declared body
            // length is checked against the same limit further down.
            if (buffer.size() > MaxRequestBytes)
                socket->abort();
            return;
        }
        QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        for (auto& line : lines) {
            if (line.endsWith('\r'))
                line.chop(1);
        }
        const QList<QByteArray> requestLine = lines.takeFirst().split(' ');
        Request request;
        bool ok = requestLine.size() == 3 && requestLine[2].startsWith("HTTP/");
        if (ok) {
            request.method = requestLine[0];
            request.target = requestLine[1];
            request.version = requestLine[2];
        }
        for (const QByteArray& line : std::as_const(lines)) {
            const qsizetype colon = line.indexOf(':');
            // A line with no colon, or with nothing before it, makes the whole request malformed.
            if (colon <= 0) {
                ok = false;
                break;
            }
            request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
        }
        qint64 length = 0;
        // The header's presence is tested first because an absent one means no body, while an
        // empty or non-numeric value clears ok and leads to the 400.
        if (ok && hasHeader(request.headers, "Content-Length"))
            length = request.header("Content-Length").toLongLong(&ok);
        // Bodies are measured by Content-Length alone, so a request with Transfer-Encoding is
        // refused: its end could not be found, and its body would be read as the next request.
        if (!ok || length < 0 || length > MaxRequestBytes ||
            hasHeader(request.headers, "Transfer-Encoding")) {
            socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: "
                          "close\r\n\r\n");
            socket->disconnectFromHost();
            return;
        }
        // The 4 is the blank line's "\r\n\r\n". For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" headerEnd
        // is 23 and the body starts at 27.
        const qsizetype bodyStart = headerEnd + 4;
        // Nothing has been removed yet, so the headers are simply parsed again when more of the
        // body arrives.
        if (buffer.size() < bodyStart + length)
            return;
        request.body = buffer.mid(bodyStart, length);
        buffer.remove(0, bodyStart + length);

        m_requests.append(request);
        // A copy, taken before the signal: a slot may call setAnswer, which would change the table
        // that answerFor's reference points into. Such a change counts from the next request on.
        const Answer answer = answerFor(request);
        emit requestReceived(request);
        // A slot may have stopped the server or closed the connection.
        it = m_connections.find(socket);
        if (it == m_connections.end())
            return;

        if (answer.misbehaviour != Misbehaviour::None) {
            // The connection belongs to the misbehaving answer until it closes.
            it->silent = true;
            it->buffer.clear();
            misbehave(socket, request, answer);
            return;
        }
        if (answer.neverAnswer) {
            if (!answer.raw.isEmpty())
                socket->write(answer.raw);
            it->silent = true;
            it->buffer.clear();
            return;
        }
        if (answer.drop) {
            // The abort emits disconnected, which removes the entry, so the iterator must not be
            // used after it.
            socket->abort();
            return;
        }
        if (answer.delayMs > 0) {
            it->busy = true;
            // With the socket as context, the timer's call is dropped if the socket is deleted
            // first. Request and answer are captured by value because this call's locals are gone
            // by then.
            QTimer::singleShot(answer.delayMs, socket, [this, socket, request, answer] {
                auto later = m_connections.find(socket);
                if (later == m_connections.end())
                    return;
                later->busy = false;
                respond(socket, request, answer);
                if (socket->state() == QAbstractSocket::ConnectedState)
                    process(socket);
            });
            return;
        }
        respond(socket, request, answer);
        // respond may have closed the socket and so removed its entry; the loop goes on only with
        // a fresh iterator and a connection still open.
        it = m_connections.find(socket);
        if (it == m_connections.end() || socket->state() != QAbstractSocket::ConnectedState)
            return;
    }
}

// For "/a?x=1" it tries "/a?x=1", then "/a", then the default. The reference points into the
// server's own tables and holds only until they change.
const LoopbackHttpServer::Answer& LoopbackHttpServer::answerFor(const Request& request) const
{
    auto exact = m_answers.constFind(request.target);
    if (exact != m_answers.constEnd())
        return *exact;
    auto byPath = m_answers.constFind(request.path());
    if (byPath != m_answers.constEnd())
        return *byPath;
    return m_default;
}

void LoopbackHttpServer::respond(QTcpSocket* socket, const Request& request, const Answer& answer)
{
    if (!answer.raw.isEmpty()) {
        socket->write(answer.raw);
        socket->disconnectFromHost();
        return;
    }
    // A request of any version but HTTP/1.1 closes the connection after its answer, whatever its
    // Connection header says.
    const bool keepAlive = request.version == "HTTP/1.1" &&
                           request.header("Connection").compare("close", Qt::CaseInsensitive) != 0;
    QByteArray out = answer.interim + "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' +
                     reasonPhrase(answer.status) + "\r\n";
    for (const auto& h : answer.headers)
        out += h.first + ": " + h.second + "\r\n";
    // An answer may bring its own Content-Length, which is then sent as given, even if it differs
    // from the body's size.
    if (!hasHeader(answer.headers, "Content-Length"))
        out += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += "\r\n";
    // A HEAD request gets the same headers, the length included, but no body.
    if (request.method != "HEAD")
        out += answer.body;
    socket->write(out);
    // Closes only after the bytes written above have gone out, unlike abort.
    if (!keepAlive)
        socket->disconnectFromHost();
}

QByteArray LoopbackHttpServer::gzipBomb(const QByteArray& prefix)
{
    // Made once per body and kept: packing a gigabyte takes a second or two.
    static QHash<QByteArray, QByteArray> made;
    auto found = made.constFind(prefix);
    if (found != made.constEnd())
        return *found;
    z_stream stream{};
    // Adding 16 to the window bits selects the gzip wrapper, and Z_RLE suits long runs of one
    // byte.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_RLE) != Z_OK)
        return {};
    QByteArray out;
    QByteArray chunk(256 * 1024, '\0');
    auto pack = [&](const QByteArray& in, int flush) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.constData()));
        stream.avail_in = uInt(in.size());
        // A completely filled chunk means deflate may hold more output, so it is called again
        // until some room is left over.
        do {
            stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
            stream.avail_out = uInt(chunk.size());
            deflate(&stream, flush);
            out.append(chunk.constData(), chunk.size() - qsizetype(stream.avail_out));
        } while (stream.avail_out == 0);
    };
    pack(prefix, Z_NO_FLUSH);
    const QByteArray zeros(1024 * 1024, '\0');
    // 1024 blocks of 1 MiB make the gigabyte; only the last, at i = 1023, finishes the stream and
    // writes its trailer.
    for (int i = 0; i < 1024; ++i)
        pack(zeros, i == 1023 ? Z_FINISH : Z_NO_FLUSH);
    deflateEnd(&stream);
    made.insert(prefix, out);
    return out;
}

// Sends in one of two ways: a pump that refills the socket as it drains, for the fast kinds, or a
// timer that writes single bytes, for the two trickled ones. process has marked the connection
// silent, so no other answer mixes with this one.
void LoopbackHttpServer::misbehave(QTcpSocket* socket, const Request& request, const Answer& answer)
{
    const bool bomb = answer.misbehaviour == Misbehaviour::GzipBomb;
    // True for a trickled body too, as it repeats until a limit is met; only a trickled head and
    // the packed body have a known length.
    const bool endless = answer.misbehaviour != Misbehaviour::TrickleHead && !bomb;
    const bool tinyChunks = answer.misbehaviour == Misbehaviour::TinyChunks;
    const QByteArray packed = bomb ? gzipBomb(answer.body) : QByteArray();
    QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' +
                      reasonPhrase(answer.status) + "\r\n";
    for (const auto& h : answer.headers)
        head += h.first + ": " + h.second + "\r\n";
    // An endless body has no length: it ends when the connection closes.
    if (bomb)
        head += "Content-Encoding: gzip\r\nContent-Length: " + QByteArray::number(packed.size()) +
                "\r\n";
    else if (!endless)
        head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    if (tinyChunks)
        head += "Transfer-Encoding: chunked\r\n";
    head += "Connection: close\r\n\r\n";
    const QByteArray body = request.method == "HEAD" ? QByteArray() : answer.body;
    // What an endless or trickled body repeats.
    const QByteArray pattern = answer.body.isEmpty() ? QByteArray("x") : answer.body;

    // What this connection has left to send; it lives as long as the socket.
    struct Loop {
        QByteArray pattern;
        qsizetype next = 0; // in pattern
        qint64 sent = 0;
        QElapsedTimer clock;
        // Returns the next n bytes of the endlessly repeated pattern. With "abc" and next at 2,
        // take(5) gives "c", "abc" and "a", and leaves next at 1. The pattern must not be empty,
        // or the loop would never advance.
        QByteArray take(qsizetype n)
        {
            QByteArray out;
            out.reserve(n);
            while (out.size() < n) {
                const qsizetype piece = std::min(n - out.size(), pattern.size() - next);
                out.append(pattern.constData() + next, piece);
                next = (next + piece) % pattern.size();
            }
            return out;
        }
    };
    auto loop = std::make_shared<Loop>();
    loop->clock.start();
    ++m_misbehaving;
    // The count falls when the socket is deleted, a little after it disconnects.
    connect(socket, &QObject::destroyed, this, [this] { --m_misbehaving; });
    MisbehaviourLimits limits = answer.limits;
    // The packed body is sent once, then the connection closes.
    if (bomb)
        limits.maxBytes = std::min<qint64>(limits.maxBytes, packed.size());
    // Captures limits by value, so the cap for the packed body has to be applied before this.
    auto over = [loop, limits] {
        return loop->sent >= limits.maxBytes || loop->clock.elapsed() >= limits.maxMs;
    };
    auto* ssl = qobject_cast<QSslSocket*>(socket);
    // Over TLS, bytes leave the plain buffer once encrypted but may still wait in the encrypted
    // one; both are counted, or the pump would queue without bound for a slow reader.
    auto queued = [socket, ssl] {
        return socket->bytesToWrite() + (ssl ? ssl->encryptedBytesToWrite() : 0);
    };

    const bool endlessHead = answer.misbehaviour == Misbehaviour::EndlessHead;
    if (answer.misbehaviour == Misbehaviour::Endless || endlessHead || tinyChunks || bomb) {
        if (bomb) {
            socket->write(head);
            loop->pattern = packed;
        } else if (tinyChunks) {
            // Each body byte becomes six on the wire: "a" goes out as "1\r\na\r\n". The framing
            // counts towards maxBytes, and no closing zero-length chunk is sent.
            socket->write(head);
            // The body, repeated, a byte to a chunk.
            for (char c : pattern)
                loop->pattern += "1\r\n" + QByteArray(1, c) + "\r\n";
        } else if (endlessHead) {
            // Well-formed header lines, none of them the last.
            socket->write(head.left(head.indexOf("\r\n") + 2));
            loop->pattern = "X-Padding: " + QByteArray(1000, 'a') + "\r\n";
        } else {
            socket->write(head);
            loop->pattern = pattern;
        }
        // Keeps a little queued, so the client gets it as fast as it reads it.
        auto pump = [socket, loop, over, queued, limits] {
            // Writes still draining after disconnectFromHost call the pump again; the state check
            // keeps it from adding more.
            if (socket->state() != QAbstractSocket::ConnectedState)
                return;
            if (over()) {
                socket->disconnectFromHost();
                return;
            }
            while (queued() < 256 * 1024 && !over()) {
                // The last piece is cut to what the limit leaves: with maxBytes at 100000 the
                // pieces are 65536 and 34464 bytes.
                const QByteArray chunk =
                    loop->take(std::min<qint64>(64 * 1024, limits.maxBytes - loop->sent));
                loop->sent += chunk.size();
                socket->write(chunk);
            }
        };
        connect(socket, &QTcpSocket::bytesWritten, socket, pump);
        if (ssl)
            connect(ssl, &QSslSocket::encryptedBytesWritten, socket, pump);
        pump();
        return;
    }

    // A child of the socket, so the trickle ends with the connection.
    auto* timer = new QTimer(socket);
    if (answer.misbehaviour == Misbehaviour::TrickleHead) {
        loop->pattern = head;
    } else {
        socket->write(head);
        loop->pattern = pattern;
    }
    const bool trickleHead = answer.misbehaviour == Misbehaviour::TrickleHead;
    connect(timer, &QTimer::timeout, socket, [socket, timer, loop, over, head, body, trickleHead] {
        // A 57-byte head at the default 2000 ms is complete on tick 57, and tick 58, at about 116
        // seconds, sends the body and closes. If a limit is met first, the connection closes with
        // the head cut short and no body.
        if (over() || (trickleHead && loop->sent == head.size())) {
            timer->stop();
            if (trickleHead && loop->sent == head.size())
                socket->write(body);
            socket->disconnectFromHost();
            return;
        }
        socket->write(loop->take(1));
        ++loop->sent;
    });
    timer->start(limits.trickleMs);
}
