#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

class QTcpServer;
class QTcpSocket;

// A tiny HTTP/1.1 server on 127.0.0.1 for tests, benchmarks and the stand-in program, plain or
// over TLS.
// It records every request it receives and answers each path as it was told to: a status,
// headers and body, after a delay, or not at all (drop the connection, or keep it silent).
// It can also misbehave: a body or a head that never ends, a head or body trickled a byte
// at a time, or a small body that unpacks to a gigabyte;
// each such answer stops by itself after a bounded count of bytes and time, and closes.
class LoopbackHttpServer : public QObject {
    Q_OBJECT
public:
    using Header = QPair<QByteArray, QByteArray>;

    enum class Misbehaviour {
        None,
        Endless,     // the body, repeated as fast as the client takes it, without a length
        TrickleHead, // status line and headers one byte at a time, then the body
        TrickleBody, // the head at once, then the body (repeated) one byte at a time
        EndlessHead, // the status line, then header lines as fast as the client takes them
        TinyChunks,  // a chunked body of one-byte chunks, as fast as the client takes them
        GzipBomb,    // the body, then 1 GiB of zeros, packed with gzip into about 1 MiB and sent
                     // with "Content-Encoding: gzip" whatever the request asked for
    };
    struct MisbehaviourLimits {
        int trickleMs = 2000;        // one byte this often
        qint64 maxBytes = 8LL << 30; // the loop ends after this many bytes...
        int maxMs = 180000;          // ...or this long, then the connection closes
    };

    struct Answer {
        int status = 200;
        QList<Header> headers; // extra headers, e.g. Location
        QByteArray body;
        int delayMs = 0;          // wait this long before answering
        bool drop = false;        // close the connection without answering
        bool neverAnswer = false; // keep the connection open and say nothing
        // Sent before the answer's head, as they are: an informational answer such as
        // "103 Early Hints".
        QByteArray interim;
        // When set, these bytes are the whole answer, as they are; the connection is closed
        // after them unless neverAnswer is also set (then it stays open and silent).
        QByteArray raw;
        Misbehaviour misbehaviour = Misbehaviour::None;
        MisbehaviourLimits limits;
    };

    struct Request {
        QByteArray method;
        QByteArray target; // path with query, as sent
        QByteArray version;
        QList<Header> headers;
        QByteArray body;

        QByteArray path() const;                      // target without the query
        QByteArray header(QByteArrayView name) const; // first value, name case-insensitive
        int headerCount(QByteArrayView name) const;
    };

    explicit LoopbackHttpServer(QObject* parent = nullptr);
    ~LoopbackHttpServer() override;

    // Serves https from now on with this certificate and key (PEM files).
    bool useTls(const QString& certificateFile, const QString& keyFile);
    // The path of one of the stand-in's test certificates or keys, e.g. "server.crt".
    static QString testCertificate(const QString& fileName);

    // Listens on 127.0.0.1 (or another loopback address, such as ::1) only; port 0 takes a
    // free one.
    bool listen(quint16 port = 0, const QHostAddress& address = QHostAddress::LocalHost);
    quint16 port() const;
    QString hostAndPort() const; // "127.0.0.1:port" ("[::1]:port")
    QString url() const;         // "http://127.0.0.1:port", or https:// once useTls
    QString errorString() const;

    // The answer for a target: an exact match with the query first, then the path alone,
    // then the default answer.
    void setAnswer(const QByteArray& path, const Answer& answer);
    void setDefaultAnswer(const Answer& answer);

    const QList<Request>& requests() const { return m_requests; }
    QList<Request> requestsTo(QByteArrayView path) const; // by path, query ignored
    void clearRequests() { m_requests.clear(); }
    // Connections a misbehaving answer is still being sent on.
    int misbehavingConnections() const { return m_misbehaving; }
    // `prefix` and 1 GiB of zeros, packed with gzip: what a GzipBomb answer sends.
    static QByteArray gzipBomb(const QByteArray& prefix);

signals:
    void requestReceived(const LoopbackHttpServer::Request& request);

private:
    struct Connection {
        QByteArray buffer;
        bool busy = false;   // an answer is pending
        bool silent = false; // told never to answer
    };

    void onNewConnection();
    void process(QTcpSocket* socket);
    const Answer& answerFor(const Request& request) const;
    void respond(QTcpSocket* socket, const Request& request, const Answer& answer);
    void misbehave(QTcpSocket* socket, const Request& request, const Answer& answer);

    QTcpServer* m_server; // a child: plain or TLS, see useTls
    QHash<QByteArray, Answer> m_answers;
    Answer m_default;
    QList<Request> m_requests;
    QHash<QTcpSocket*, Connection> m_connections;
    int m_misbehaving = 0;
};
