#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslError>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <optional>

#include "QuillboxError.h"

class QEventLoop;
class QNetworkAccessManager;

// The request object of the old platform on Qt's network stack, in the order the send
// procedure uses it: Open, SetRequestHeader, Send, WaitForResponse, Status. Send waits in a
// local event loop that leaves out user input, so the window keeps painting while it cannot
// be clicked. Every failure is a QuillboxError with the number users know from the old
// platform. http and https; certificates are checked against the system's trust store.
// Redirects are followed as the old object followed them: 301, 302 and 303 as a GET, 307
// and 308 with the same method and body, at most MaxRedirects hops, never from https down
// to http (the 3xx is then the answer). The system's proxy, no cache, no cookies kept between
// exchanges. Whatever a server sends, an exchange holds at most its body limit of the answer
// and lasts at most totalMs; its reply is gone once Send returns.
class HttpRequest : public QObject {
    Q_OBJECT
public:
    struct Timeouts {
        int connectMs = 60000; // name lookup and connection
        int sendMs = 30000;    // writing the request
        int receiveMs = 30000; // longest silence of the server while its answer is awaited
        int totalMs = 120000;  // the whole exchange, redirects included
    };
    static constexpr int MaxRedirects = 10;
    // Enough for any gateway's page; a longer body is cut there and its connection closed.
    static constexpr qsizetype DefaultBodyLimit = 64 * 1024;
    static constexpr int SpareBodyMs = 300;

    // Exchanges go through `manager` (the program's one), or through one of its own.
    explicit HttpRequest(QNetworkAccessManager* manager = nullptr, QObject* parent = nullptr);
    ~HttpRequest() override;

    // A manager set up as every exchange of the program expects: the system's proxy, no
    // cache, redirects left to the caller.
    static QNetworkAccessManager* NewManager(QObject* parent = nullptr);

    void setTimeouts(const Timeouts& t);
    // How much of an answer's body is kept; the transfer stops once that much has come. With 0
    // (a caller that never reads the body) the rest of the answer is awaited only a moment,
    // SpareBodyMs, so that a body already on its way still leaves the connection free for the
    // next exchange, and one that is not is cut with its connection.
    void setBodyLimit(qsizetype bytes);
    // The caller's answer is decided once the body so far satisfies this: the rest is not
    // awaited (a version text that has named its version, say, whatever follows it).
    void setBodyDecided(std::function<bool(const QByteArray&)> decided);

    // Starts a fresh exchange; the previous one's answer is dropped.
    void Open(const QByteArray& method, const QUrl& url);
    // Sets (or replaces) a request header. Throws on a name or value that could split the
    // request (line breaks, control characters). Content-Length, Transfer-Encoding and
    // Connection are the stack's own, written from the body it sends.
    void SetRequestHeader(const QByteArray& name, const QByteArray& value);
    // Performs the exchange, redirects included, and returns once the final answer has
    // arrived: its status and headers, and its body up to the body limit. A body that
    // stalls, breaks or runs past the total time is cut where it stands.
    void Send(const QByteArray& body);
    // The exchange is complete once Send returned; kept for the caller's order.
    void WaitForResponse();
    // Throws QuillboxError when there is no response.
    int Status() const;
    // First value of a response header (name compared case-insensitively), empty if absent.
    QByteArray GetResponseHeader(const QByteArray& name) const;
    // At most maxBytes of the response body (never more than the body limit); fewer only
    // when the body ends first. Throws QuillboxError when the transfer failed first.
    QByteArray ReadResponseBody(qsizetype maxBytes);
    // The body as far as it came, whatever became of the rest.
    QByteArray ReceivedBody() const;

    // RFC 6761: names under "invalid" never resolve, so no resolver is asked about them.
    static bool IsReservedInvalidName(QString host);

    // The error a failed transfer gives the user, for the failures that need nothing but
    // Qt's code (no time-out, certificate or phase of our own). Some of them, such as a
    // protocol failure, Qt 6.4 no longer reports over HTTP/1.1; they keep their number.
    static QuillboxError TransferError(QNetworkReply::NetworkError error);

private:
    enum class Phase { Idle, Opened, Waiting, Answered, Failed };

    void startReply();
    void dropReply();
    void waitWhile(const std::function<bool()>& pending);
    void wake();
    void fail(const QuillboxError& error);
    void onMetaData();
    void onReadyRead();
    void onFinished();
    void onTimeout();
    bool bodyPending() const;
    bool isThisHop(const QHostAddress& peer, quint16 port) const;
    QuillboxError replyError() const;

    QNetworkAccessManager* m_manager;
    Timeouts m_timeouts;
    qsizetype m_bodyLimit = DefaultBodyLimit;
    Phase m_phase = Phase::Idle;
    QByteArray m_method;
    QUrl m_url;
    QByteArray m_body;
    QList<QPair<QByteArray, QByteArray>> m_requestHeaders;

    QPointer<QNetworkReply> m_reply;
    QTimer m_timer;      // the phase's time-out
    QTimer m_totalTimer; // the exchange's
    QTimer m_spareTimer; // the moment a body nobody reads is awaited
    QEventLoop* m_loop = nullptr;
    bool m_timedOut = false;
    std::function<bool(const QByteArray&)> m_bodyDecided;
    bool m_flooded = false; // this hop's connection was cut for flooding while its head was awaited
    bool m_finished = false;
    QList<QSslError> m_sslErrors;
    int m_status = 0;
    QList<QPair<QByteArray, QByteArray>> m_responseHeaders;
    QByteArray m_responseBody;
    std::optional<QuillboxError> m_error;     // the exchange failed before an answer
    std::optional<QuillboxError> m_bodyError; // the transfer failed after the answer began
};
