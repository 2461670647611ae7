#include "net/HttpRequest.h"

#include "net/ConnectionKeeper.h"
#include "net/HttpErrors.h"
#include "net/HttpExchange.h"

#include <QEventLoop>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QPointer>

using namespace HttpErrors;

namespace {

const QByteArray DefaultUserAgent = "Mozilla/4.0 (compatible; Quillbox 4.0)";

int spareBodyMs = HttpRequest::SpareBodyMs;

[[noreturn]] void raise(qint32 number)
{
    throw Of(number);
}

bool isToken(const QByteArray& s)
{
    if (s.isEmpty())
        return false;
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                        (u >= '0' && u <= '9') || QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
        if (!ok)
            return false;
    }
    return true;
}

bool isFieldValue(const QByteArray& s)
{
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f)
            return false;
    }
    return true;
}

// The stack sets these itself so that the framing always matches what is written.
bool isFramingHeader(const QByteArray& name)
{
    const QByteArray n = name.toLower();
    return n == "content-length" || n == "transfer-encoding" || n == "connection" || n == "host";
}

bool isWebScheme(const QUrl& url)
{
    return url.scheme() == u"http" || url.scheme() == u"https";
}

} // namespace

void HttpRequest::setSpareBodyMs(int ms)
{
    spareBodyMs = ms;
}

bool HttpRequest::IsRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<QUrl> HttpRequest::RedirectTarget(const QUrl& from, const QByteArray& location)
{
    // A byte over 0x7F goes as its own escape, as browsers and curl send it, and is never
    // read as UTF-8 (a stray one would become U+FFFD).
    QByteArray escaped;
    for (const char c : location) {
        const auto u = static_cast<unsigned char>(c);
        if (u > 0x7f)
            escaped += '%' + QByteArray::number(u, 16).toUpper();
        else
            escaped += c;
    }
    const QUrl next = from.resolved(QUrl::fromEncoded(escaped, QUrl::StrictMode));
    if (location.isEmpty() || !next.isValid() || next.host().isEmpty() || !isWebScheme(next) ||
        (from.scheme() == u"https" && next.scheme() != u"https"))
        return std::nullopt;
    return next;
}

bool HttpRequest::IsReservedInvalidName(QString host)
{
    host = host.toLower();
    if (host.endsWith(u'.'))
        host.chop(1);
    return host == u"invalid" || host.endsWith(u".invalid");
}

HttpRequest::HttpRequest(ConnectionKeeper* keeper, QObject* parent)
    : QObject(parent), m_keeper(keeper ? keeper : new ConnectionKeeper(this))
{
}

HttpRequest::~HttpRequest()
{
    m_exchange.reset();
    // Deleted while a Send waits: let that wait end; it sees that the object is gone.
    wake();
}

void HttpRequest::setTimeouts(const Timeouts& t)
{
    m_timeouts = t;
}

void HttpRequest::setBodyLimit(qsizetype bytes)
{
    m_bodyLimit = std::max<qsizetype>(0, bytes);
}

void HttpRequest::setBodyDecided(std::function<bool(const QByteArray&)> decided)
{
    m_bodyDecided = std::move(decided);
}

void HttpRequest::Open(const QByteArray& method, const QUrl& url)
{
    if (m_loop)
        raise(IncorrectHandleState);
    if (!isToken(method))
        raise(InvalidArgument);
    if (!url.isValid() || url.host().isEmpty())
        raise(InvalidUrl);
    if (!isWebScheme(url))
        raise(UnrecognizedScheme);
    m_exchange.reset();
    m_phase = Phase::Opened;
    m_method = method;
    m_url = url;
    m_body.clear();
    m_requestHeaders.clear();
    m_error.reset();
    m_bodyError.reset();
    m_status = 0;
    m_responseHeaders.clear();
    m_responseBody.clear();
}

void HttpRequest::SetRequestHeader(const QByteArray& name, const QByteArray& value)
{
    if (m_phase == Phase::Idle)
        raise(CannotCallBeforeOpen);
    if (m_phase != Phase::Opened)
        raise(CannotCallAfterSend);
    if (!isToken(name) || !isFieldValue(value))
        raise(InvalidArgument);
    if (isFramingHeader(name))
        return;
    for (auto& header : m_requestHeaders) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            header.second = value;
            return;
        }
    }
    m_requestHeaders.append({name, value});
}

void HttpRequest::Send(const QByteArray& body)
{
    if (m_phase == Phase::Idle)
        raise(CannotCallBeforeOpen);
    if (m_phase != Phase::Opened)
        raise(m_loop ? IncorrectHandleState : CannotCallAfterSend);
    m_body = body;
    // Cookies live for one exchange: its redirects see them, the next send does not.
    QNetworkCookieJar cookies;
    const QDeadlineTimer deadline(m_timeouts.totalMs);

    for (int hops = 0;; ++hops) {
        m_phase = Phase::Waiting;
        m_status = 0;
        m_responseHeaders.clear();
        m_responseBody.clear();
        m_bodyError.reset();
        if (IsReservedInvalidName(m_url.host())) {
            m_phase = Phase::Failed;
            m_error = Of(ErrorNumber::NameNotResolved);
            throw *m_error;
        }
        HttpExchange::Request request{m_method, m_url, {}, m_body};
        request.headers.append({"User-Agent", DefaultUserAgent});
        for (const auto& header : std::as_const(m_requestHeaders)) {
            if (header.first.compare("User-Agent", Qt::CaseInsensitive) == 0)
                request.headers.first().second = header.second;
            else
                request.headers.append(header);
        }
        const QList<QNetworkCookie> sent = cookies.cookiesForUrl(m_url);
        if (!sent.isEmpty()) {
            QByteArrayList pairs;
            for (const QNetworkCookie& cookie : sent)
                pairs.append(cookie.toRawForm(QNetworkCookie::NameAndValueOnly));
            request.headers.append({"Cookie", pairs.join("; ")});
        }
        HttpExchange::Limits limits;
        limits.connectMs = m_timeouts.connectMs;
        limits.sendMs = m_timeouts.sendMs;
        limits.receiveMs = m_timeouts.receiveMs;
        limits.keepBytes = m_bodyLimit;
        // A body nobody reads is still taken a moment, and as much as any other, so that its
        // connection can carry the next exchange; past either it is cut with its connection.
        limits.readBytes = m_bodyLimit > 0 ? m_bodyLimit : DefaultBodyLimit;
        limits.spareMs = m_bodyLimit > 0 ? 0 : spareBodyMs;
        limits.decided = m_bodyDecided;

        m_exchange = std::make_unique<HttpExchange>(m_keeper, request, limits, deadline);
        HttpExchange* exchange = m_exchange.get();
        connect(exchange, &HttpExchange::over, this, &HttpRequest::wake);
        exchange->start();
        // The whole answer is awaited, as the old object did, so the connection is free for
        // the next exchange; a body past the limit is cut and its connection closed, and one
        // that stalls ends with what came.
        waitWhile([exchange] { return !exchange->isOver(); });
        m_status = exchange->status();
        m_responseHeaders = exchange->headers();
        m_responseBody = exchange->body();
        m_bodyError = exchange->bodyError();
        const std::optional<QuillboxError> error = exchange->error();
        // Nothing of this answer is received any more.
        m_exchange.reset();
        if (error) {
            m_phase = Phase::Failed;
            m_error = error;
            throw *m_error;
        }
        m_phase = Phase::Answered;
        for (const auto& header : std::as_const(m_responseHeaders)) {
            if (header.first.compare("Set-Cookie", Qt::CaseInsensitive) == 0)
                cookies.setCookiesFromUrl(QNetworkCookie::parseCookies(header.second), m_url);
        }

        if (!IsRedirect(m_status))
            return;
        if (deadline.hasExpired()) {
            // A final answer never came within the exchange's time.
            m_phase = Phase::Failed;
            m_error = Of(ErrorNumber::Timeout);
            throw *m_error;
        }
        // A redirect that cannot be followed, or only down from https to http, is the answer.
        const std::optional<QUrl> next = RedirectTarget(m_url, GetResponseHeader("Location"));
        if (!next)
            return;
        if (hops == MaxRedirects) {
            m_phase = Phase::Failed;
            m_error = Of(ErrorNumber::TooManyRedirects);
            throw *m_error;
        }
        if (m_status <= 303 && m_method != "GET" && m_method != "HEAD") {
            m_method = "GET";
            m_body.clear();
            m_requestHeaders.removeIf([](const auto& h) {
                return h.first.compare("Content-Type", Qt::CaseInsensitive) == 0;
            });
        }
        m_url = *next;
    }
}

void HttpRequest::WaitForResponse() {}

int HttpRequest::Status() const
{
    if (m_phase != Phase::Answered)
        raise(m_phase == Phase::Idle ? CannotCallBeforeOpen : CannotCallBeforeSend);
    return m_status;
}

QByteArray HttpRequest::GetResponseHeader(const QByteArray& name) const
{
    if (m_phase != Phase::Answered)
        raise(CannotCallBeforeSend);
    for (const auto& header : m_responseHeaders) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return {};
}

QByteArray HttpRequest::ReadResponseBody(qsizetype maxBytes)
{
    if (m_phase != Phase::Answered)
        raise(CannotCallBeforeSend);
    if (m_loop)
        raise(IncorrectHandleState);
    maxBytes = std::max<qsizetype>(0, maxBytes);
    if (m_responseBody.size() < std::min(maxBytes, m_bodyLimit) && m_bodyError)
        throw *m_bodyError;
    return m_responseBody.left(maxBytes);
}

QByteArray HttpRequest::ReceivedBody() const
{
    return m_responseBody;
}

void HttpRequest::waitWhile(const std::function<bool()>& pending)
{
    QEventLoop loop;
    QPointer<HttpRequest> self(this);
    m_loop = &loop;
    while (pending()) {
        // Painting, timers and network go on; clicks and keys wait until the exchange ends.
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        if (!self)
            raise(OperationCancelled);
    }
    m_loop = nullptr;
}

void HttpRequest::wake()
{
    if (m_loop)
        m_loop->quit();
}

QuillboxError HttpRequest::TransferError(QAbstractSocket::SocketError error)
{
    return FromSocket(error, false);
}
