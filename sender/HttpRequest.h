#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <optional>

#include "QuillboxError.h"

class QEventLoop;
class QTcpSocket;

// A synchronous HTTP/1.1 exchange over plain TCP, in the order the send procedure uses it:
// Open, SetRequestHeader, Send, WaitForResponse, Status. Send waits in a local event loop
// that leaves out user input, so the window keeps painting while it cannot be clicked.
// Every failure is a QuillboxError with the number users know from the old platform.
// Redirects are never followed, no proxy or cache is used, each exchange has its own
// connection.
class HttpRequest : public QObject {
    Q_OBJECT
public:
    struct Timeouts {
        int connectMs = 60000; // name lookup and connection
        int sendMs = 30000;    // writing the request
        int receiveMs = 30000; // longest silence of the server while its answer is awaited
    };

    explicit HttpRequest(QObject* parent = nullptr);
    ~HttpRequest() override;

    void setTimeouts(const Timeouts& t);

    // Starts a fresh exchange; the previous one's connection and answer are dropped.
    void Open(const QByteArray& method, const QUrl& url);
    // Sets (or replaces) a request header. Throws on a name or value that could split the
    // request (line breaks, control characters). Content-Length, Transfer-Encoding and
    // Connection are the request's own, written from the body it sends.
    void SetRequestHeader(const QByteArray& name, const QByteArray& value);
    // Performs the exchange and returns once the status line and headers have arrived.
    void Send(const QByteArray& body);
    // The exchange is complete once Send returned; kept for the caller's order.
    void WaitForResponse();
    // Throws QuillboxError when there is no response.
    int Status() const;
    // First value of a response header (name compared case-insensitively), empty if absent.
    QByteArray GetResponseHeader(const QByteArray& name) const;
    // Reads at most maxBytes of the response body, waiting as Send does; returns fewer
    // only when the body ends first. Throws QuillboxError when the connection fails first.
    QByteArray ReadResponseBody(qsizetype maxBytes);

    // RFC 6761: names under "invalid" never resolve, so no resolver is asked about them.
    static bool IsReservedInvalidName(QString host);

private:
    enum class Phase { Idle, Opened, Connecting, Sending, Receiving, Answered, Failed };
    enum class BodyFraming { None, Length, Chunked, UntilClose };
    enum class Parse { More, Done, Bad };
    struct Body {
        QByteArray data;
        Parse state = Parse::More;
    };

    void resetExchange();
    void dropSocket();
    QByteArray requestBytes(const QByteArray& body) const;
    void waitWhile(const std::function<bool()>& pending);
    void finish(Phase phase);
    void fail(qint32 number, const QString& description);
    void onConnected();
    void onBytesWritten(qint64 n);
    void onReadyRead();
    void onSocketError();
    void onTimeout();
    void onDisconnected();
    void readAvailable();
    Parse parseHeaders();
    Body decodedBody(qsizetype maxBytes) const;
    Body chunkedBody(qsizetype maxBytes) const;

    Timeouts m_timeouts;
    Phase m_phase = Phase::Idle;
    QByteArray m_method;
    QUrl m_url;
    QList<QPair<QByteArray, QByteArray>> m_requestHeaders;

    QTcpSocket* m_socket = nullptr;
    QEventLoop* m_loop = nullptr;
    QTimer m_timer;
    QByteArray m_requestBytes; // written once the connection stands
    qint64 m_toWrite = 0;
    bool m_closed = false; // the server has closed its side
    bool m_readingBody = false;

    QByteArray m_received; // raw bytes of the answer (headers, then body as it came)
    qsizetype m_bodyStart = -1;
    int m_status = 0;
    QList<QPair<QByteArray, QByteArray>> m_responseHeaders;
    BodyFraming m_framing = BodyFraming::None;
    qint64 m_contentLength = 0;
    qsizetype m_bodyWanted = 0;
    std::optional<QuillboxError> m_error;     // the exchange failed before an answer
    std::optional<QuillboxError> m_bodyError; // the connection failed after the answer began
};
