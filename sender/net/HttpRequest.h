#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "QuillboxError.h"

class ConnectionKeeper;
class HttpExchange;
class QEventLoop;

// The request object of the old platform, in the order the send procedure uses it: Open,
// SetRequestHeader, Send, WaitForResponse, Status. Send waits in a local event loop that
// leaves out user input, so the window keeps painting while it cannot be clicked. Every
// failure is a QuillboxError with the number users know from the old platform. http and
// https; certificates are checked against the system's trust store. Each exchange runs on a
// connection of our own (HttpExchange), or on one the keeper kept open; the request is
// written as the old object wrote it, with no compression asked for, and the answer is read
// by a bounded HTTP/1.1 parser. Redirects are followed as the old object followed them: 301,
// 302 and 303 as a GET, 307 and 308 with the same method and body, at most MaxRedirects hops,
// never from https down to http (the 3xx is then the answer). The system's proxy, no cache,
// no cookies. Whatever a server sends, an exchange holds at most its head and body limits of
// the answer and lasts at most totalMs; its connection is gone or kept once Send returns.
class HttpRequest : public QObject {
    Q_OBJECT
public:
    struct Timeouts {
        int connectMs = 60000; // name lookup and connection
        int sendMs = 30000;    // writing the request
        int receiveMs = 30000; // for the answer's head, whole; then the body's longest silence
        int totalMs = 120000;  // the whole exchange, redirects included
    };
    static constexpr int MaxRedirects = 10;
    // Enough for any gateway's page; a longer body is cut there and its connection closed.
    static constexpr qsizetype DefaultBodyLimit = 64 * 1024;
    static constexpr int SpareBodyMs = 300;
    // For tests, to tell the moment given to an unread body apart from any other bound:
    // SpareBodyMs for the requests sent from now on.
    static void setSpareBodyMs(int ms);

    // Connections are kept between exchanges by `keeper` (the program's one), or by one of
    // its own.
    explicit HttpRequest(ConnectionKeeper* keeper = nullptr, QObject* parent = nullptr);
    ~HttpRequest() override;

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

    // 301, 302, 303, 307 or 308.
    static bool IsRedirect(int status);
    // Where a redirect from `from` to `location` goes, when it may be followed at all: to an
    // http or https address, never from https down to http.
    static std::optional<QUrl> RedirectTarget(const QUrl& from, const QByteArray& location);

    // RFC 6761: names under "invalid" never resolve, so no resolver is asked about them.
    static bool IsReservedInvalidName(QString host);

    // The error a socket that failed while connecting gives the user.
    static QuillboxError TransferError(QAbstractSocket::SocketError error);

private:
    enum class Phase { Idle, Opened, Waiting, Answered, Failed };

    void waitWhile(const std::function<bool()>& pending);
    void wake();

    ConnectionKeeper* m_keeper;
    Timeouts m_timeouts;
    qsizetype m_bodyLimit = DefaultBodyLimit;
    Phase m_phase = Phase::Idle;
    QByteArray m_method;
    QUrl m_url;
    QByteArray m_body;
    QList<QPair<QByteArray, QByteArray>> m_requestHeaders;
    std::function<bool(const QByteArray&)> m_bodyDecided;

    std::unique_ptr<HttpExchange> m_exchange;
    QEventLoop* m_loop = nullptr;
    int m_status = 0;
    QList<QPair<QByteArray, QByteArray>> m_responseHeaders;
    QByteArray m_responseBody;
    std::optional<QuillboxError> m_error;     // the exchange failed before an answer
    std::optional<QuillboxError> m_bodyError; // the transfer failed after the answer began
};
