#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "QuillboxError.h"
#include "net/HttpAnswerReader.h"

class ConnectionKeeper;
class HttpConnection;

// One request and its answer, on a connection of its own or one the keeper kept, run on this
// thread's event loop. Every bound belongs to this exchange and closes only its own socket:
// connect, send, silence, the deadline, and how much of the body is read. Once `over` is
// emitted nothing more is received; a connection whose answer ended cleanly goes back to the
// keeper, any other is closed.
class HttpExchange : public QObject {
    Q_OBJECT
public:
    using Header = QPair<QByteArray, QByteArray>;

    struct Request {
        QByteArray method;
        QUrl url;
        QList<Header> headers; // written as they are, after Host
        QByteArray body;       // with Content-Length, for any method but GET and HEAD
    };
    struct Limits {
        int connectMs = 60000;           // name lookup, connection, tunnel and handshake
        int sendMs = 30000;              // writing the request
        int receiveMs = 30000;           // for the head, whole; then the body's longest silence
        qsizetype keepBytes = 64 * 1024; // of the body, kept
        qint64 readBytes = 64 * 1024;    // of the body, read at most; the connection then closes
        int spareMs = 0; // when set, the body is awaited only this long after the head
        // The body so far already decides the caller's answer: the rest is not awaited.
        std::function<bool(const QByteArray&)> decided;
    };

    HttpExchange(ConnectionKeeper* keeper, Request request, Limits limits, QDeadlineTimer deadline,
                 QObject* parent = nullptr);
    ~HttpExchange() override;

    void start();
    bool isOver() const { return m_over; }
    // The final head came: status and headers are known, and the body as far as it came.
    bool answered() const { return m_status != 0; }
    int status() const { return m_status; }
    const QList<Header>& headers() const { return m_headers; }
    QByteArray body() const;
    // Why there is no answer.
    const std::optional<QuillboxError>& error() const { return m_error; }
    // Why the body ended before its end.
    const std::optional<QuillboxError>& bodyError() const { return m_bodyError; }

    // Exchanges alive in the process: none once every send is over.
    static int Live();

signals:
    void over();

private:
    // `signedOn`: it carries on the sign-on of the connection before it, for the same request.
    void useConnection(HttpConnection* connection, bool kept, bool signedOn = false);
    void onReady();
    void writeRequest();
    void onBytesWritten();
    void onReadyRead();
    void onSocketEnd();
    void onTimeout();
    void onAnswerProgress();
    // Before the answer, there is none; after its head, its body ends there.
    void fail(const QuillboxError& error);
    void failBefore(const QuillboxError& error);
    void failBody(const QuillboxError& error);
    void finish(bool reusable);
    // The answer is the proxy's 407 to a request it was to pass on.
    bool proxyRefused() const;
    // The proxy refused the request with 407 and its sign-on answers: the same request goes
    // again, on this connection when `reusable`, else on a new one.
    bool retryAfterProxyRefusal(bool reusable);
    void releaseConnection(bool keep);
    bool connected() const;
    qint64 unsentBytes() const;

    enum class Phase { Idle, Connecting, Sending, Receiving, Over };

    QPointer<ConnectionKeeper> m_keeper; // may go first: connections are then closed
    Request m_request;
    Limits m_limits;
    QDeadlineTimer m_deadline;
    Phase m_phase = Phase::Idle;
    HttpConnection* m_connection = nullptr;
    bool m_kept = false;        // the connection was kept from before
    bool m_retried = false;     // a GET already went again on a new connection
    bool m_written = false;     // a byte of this request may have gone
    bool m_unsent = false;      // the answer began before the request was all written
    bool m_signOnBegun = false; // the connection's sign-on knows this request
    bool m_timedOut = false;
    int m_proxyTries = 0;
    std::unique_ptr<HttpAnswerReader> m_reader;
    QTimer m_timer; // the phase's bound
    QTimer m_deadlineTimer;
    QTimer m_spareTimer;
    bool m_over = false;
    int m_status = 0;
    QList<Header> m_headers;
    std::optional<QuillboxError> m_error;
    std::optional<QuillboxError> m_bodyError;
};
