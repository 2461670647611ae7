#pragma once

#include <QByteArray>
#include <QList>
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
class QNetworkReply;

// The request object of the old platform on Qt's network stack, in the order the send
// procedure uses it: Open, SetRequestHeader, Send, WaitForResponse, Status. Send waits in a
// local event loop that leaves out user input, so the window keeps painting while it cannot
// be clicked. Every failure is a QuillboxError with the number users know from the old
// platform. http and https; certificates are checked against the system's trust store.
// Redirects are followed as the old object followed them: 301, 302 and 303 as a GET, 307
// and 308 with the same method and body, at most MaxRedirects hops, never from https down
// to http (the 3xx is then the answer). No proxy, no cache, no cookies kept between exchanges.
class HttpRequest : public QObject {
    Q_OBJECT
public:
    struct Timeouts {
        int connectMs = 60000; // name lookup and connection
        int sendMs = 30000;    // writing the request
        int receiveMs = 30000; // longest silence of the server while its answer is awaited
    };
    static constexpr int MaxRedirects = 10;

    // Exchanges go through `manager` (the program's one), or through one of its own.
    explicit HttpRequest(QNetworkAccessManager* manager = nullptr, QObject* parent = nullptr);
    ~HttpRequest() override;

    // A manager set up as every exchange of the program expects: no proxy, no cache,
    // redirects left to the caller.
    static QNetworkAccessManager* NewManager(QObject* parent = nullptr);

    void setTimeouts(const Timeouts& t);

    // Starts a fresh exchange; the previous one's answer is dropped.
    void Open(const QByteArray& method, const QUrl& url);
    // Sets (or replaces) a request header. Throws on a name or value that could split the
    // request (line breaks, control characters). Content-Length, Transfer-Encoding and
    // Connection are the stack's own, written from the body it sends.
    void SetRequestHeader(const QByteArray& name, const QByteArray& value);
    // Performs the exchange, redirects included, and returns once the final answer has
    // arrived (or its status and headers, when its body stalls or is too large to hold).
    void Send(const QByteArray& body);
    // The exchange is complete once Send returned; kept for the caller's order.
    void WaitForResponse();
    // Throws QuillboxError when there is no response.
    int Status() const;
    // First value of a response header (name compared case-insensitively), empty if absent.
    QByteArray GetResponseHeader(const QByteArray& name) const;
    // Reads at most maxBytes of the response body, waiting as Send does; returns fewer
    // only when the body ends first. Throws QuillboxError when the transfer fails first.
    QByteArray ReadResponseBody(qsizetype maxBytes);

    // RFC 6761: names under "invalid" never resolve, so no resolver is asked about them.
    static bool IsReservedInvalidName(QString host);

private:
    enum class Phase { Idle, Opened, Waiting, Answered, Failed };

    void startReply();
    void dropReply();
    void waitWhile(const std::function<bool()>& pending);
    void wake();
    void fail(const QuillboxError& error);
    void onMetaData();
    void onFinished();
    void onTimeout();
    QuillboxError replyError() const;

    QNetworkAccessManager* m_manager;
    Timeouts m_timeouts;
    Phase m_phase = Phase::Idle;
    QByteArray m_method;
    QUrl m_url;
    QByteArray m_body;
    QList<QPair<QByteArray, QByteArray>> m_requestHeaders;

    QPointer<QNetworkReply> m_reply;
    QTimer m_timer;
    QEventLoop* m_loop = nullptr;
    bool m_timedOut = false;
    bool m_finished = false;
    QList<QSslError> m_sslErrors;
    int m_status = 0;
    std::optional<QuillboxError> m_error;     // the exchange failed before an answer
    std::optional<QuillboxError> m_bodyError; // the transfer failed after the answer began
};
