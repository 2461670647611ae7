#include "net/HttpExchange.h"

#include "net/ConnectionKeeper.h"
#include "net/HttpConnection.h"
#include "net/HttpErrors.h"
#include "net/ProxyTunnel.h"
#include "net/auth/ProxySignOn.h"

#include <QAbstractSocket>
#include <QSslSocket>
#include <atomic>

namespace {

std::atomic<int> live{0};

// How much is taken off the socket at a time.
constexpr qint64 ReadChunkBytes = 16 * 1024;

QByteArray hostHeader(const QUrl& url)
{
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1)
        host += ':' + QByteArray::number(url.port());
    return host;
}

QByteArray requestTarget(const QUrl& url, bool absolute)
{
    QUrl target = url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveFragment);
    if (target.path().isEmpty())
        target.setPath(QStringLiteral("/"));
    if (absolute)
        return target.toEncoded();
    return target.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority);
}

bool hasNoBody(const QByteArray& method)
{
    return method == "GET" || method == "HEAD";
}

QList<QByteArray> valuesOf(const QList<HttpExchange::Header>& headers, QByteArrayView name)
{
    QList<QByteArray> values;
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            values.append(header.second);
    }
    return values;
}

} // namespace

HttpExchange::HttpExchange(ConnectionKeeper* keeper, Request request, Limits limits,
                           QDeadlineTimer deadline, QObject* parent)
    : QObject(parent), m_keeper(keeper), m_request(std::move(request)), m_limits(std::move(limits)),
      m_deadline(deadline)
{
    ++live;
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &HttpExchange::onTimeout);
    m_deadlineTimer.setSingleShot(true);
    connect(&m_deadlineTimer, &QTimer::timeout, this, &HttpExchange::onTimeout);
    m_spareTimer.setSingleShot(true);
    connect(&m_spareTimer, &QTimer::timeout, this, [this] { finish(false); });
}

HttpExchange::~HttpExchange()
{
    releaseConnection(false);
    --live;
}

int HttpExchange::Live()
{
    return live;
}

QByteArray HttpExchange::body() const
{
    return m_reader ? m_reader->body() : QByteArray();
}

void HttpExchange::start()
{
    m_deadlineTimer.start(int(std::max<qint64>(0, m_deadline.remainingTime())));
    const HttpRoute route = HttpRoute::For(m_request.url);
    HttpConnection* kept = m_keeper ? m_keeper->take(route) : nullptr;
    useConnection(kept ? kept : new HttpConnection(route), kept != nullptr);
}

void HttpExchange::useConnection(HttpConnection* connection, bool kept, bool signedOn)
{
    m_connection = connection;
    m_connection->setParent(this);
    m_kept = kept;
    m_written = false;
    m_signOnBegun = signedOn;
    m_reader = std::make_unique<HttpAnswerReader>(m_limits.keepBytes, m_request.method == "HEAD");
    // The connection's own signals: its socket may change while its addresses are raced.
    connect(m_connection, &HttpConnection::ready, this, &HttpExchange::onReady);
    connect(m_connection, &HttpConnection::bytesWritten, this, &HttpExchange::onBytesWritten);
    connect(m_connection, &HttpConnection::readyRead, this, &HttpExchange::onReadyRead);
    connect(m_connection, &HttpConnection::ended, this, &HttpExchange::onSocketEnd);

    m_phase = Phase::Connecting;
    m_timer.start(m_limits.connectMs);
    if (!kept) {
        m_connection->setConnectMs(m_limits.connectMs);
        m_connection->open();
        return;
    }
    if (m_connection->isReady()) {
        onReady();
        return;
    }
    // Opened early and still opening, or spent: a spent one is left for a new one.
    if (m_connection->isSpent()) {
        releaseConnection(false);
        useConnection(new HttpConnection(HttpRoute::For(m_request.url)), false);
    }
}

void HttpExchange::onReady()
{
    if (m_phase != Phase::Connecting)
        return;
    // A kept connection the server has closed meanwhile carries nothing: before a byte of the
    // request is written, a new one is as good.
    if (m_kept && !m_connection->stillOpen()) {
        releaseConnection(false);
        useConnection(new HttpConnection(HttpRoute::For(m_request.url)), false);
        return;
    }
    writeRequest();
}

void HttpExchange::writeRequest()
{
    const HttpRoute& route = m_connection->route();
    const QByteArray target = requestTarget(m_request.url, route.toProxy());
    QByteArray head = m_request.method + ' ' + target +
                      " HTTP/1.1\r\nHost: " + hostHeader(m_request.url) + "\r\n";
    for (const Header& header : std::as_const(m_request.headers))
        head += header.first + ": " + header.second + "\r\n";
    // Only a request that goes to the proxy carries its sign-on, and only what the sign-on
    // gives: nothing before the proxy has asked.
    if (ProxySignOn* signOn = route.toProxy() ? m_connection->signOn() : nullptr) {
        if (!std::exchange(m_signOnBegun, true))
            signOn->beginRequest(m_request.method, target);
        const QByteArray authorization = signOn->authorization();
        if (!authorization.isEmpty())
            head += "Proxy-Authorization: " + authorization + "\r\n";
    }
    if (!hasNoBody(m_request.method) || !m_request.body.isEmpty())
        head += "Content-Length: " + QByteArray::number(m_request.body.size()) + "\r\n";
    head += "\r\n";
    m_phase = Phase::Sending;
    m_written = true;
    m_connection->carried = true;
    m_timer.start(m_limits.sendMs);
    m_connection->socket()->write(head + m_request.body);
}

void HttpExchange::onBytesWritten()
{
    if (m_phase != Phase::Sending)
        return;
    if (unsentBytes() > 0) {
        m_timer.start(m_limits.sendMs);
        return;
    }
    m_phase = Phase::Receiving;
    m_timer.start(m_limits.receiveMs);
}

bool HttpExchange::connected() const
{
    return m_phase == Phase::Sending || m_phase == Phase::Receiving;
}

qint64 HttpExchange::unsentBytes() const
{
    QAbstractSocket* socket = m_connection->socket();
    qint64 pending = socket->bytesToWrite();
    if (auto* ssl = qobject_cast<QSslSocket*>(socket))
        pending += ssl->encryptedBytesToWrite();
    return pending;
}

void HttpExchange::onReadyRead()
{
    if (!m_connection || m_over || !connected())
        return;
    QAbstractSocket* socket = m_connection->socket();
    while (!m_over && socket->bytesAvailable() > 0) {
        // An answer that comes before the request is all written is read all the same; its
        // connection is not kept, or the rest of the request would reach the server as the
        // start of the next one.
        if (m_phase == Phase::Sending) {
            m_unsent = unsentBytes() > 0;
            m_phase = Phase::Receiving;
            m_timer.start(m_limits.receiveMs);
        }
        // The head must be whole within the answer's bound, however it trickles; then the body
        // may not fall silent for as long.
        m_reader->feed(socket->read(ReadChunkBytes));
        onAnswerProgress();
        if (answered() && !m_over)
            m_timer.start(m_limits.receiveMs);
    }
}

void HttpExchange::onAnswerProgress()
{
    // The final head, whatever became of the rest.
    if (!answered() && m_reader->hasHead()) {
        m_status = m_reader->status();
        m_headers = m_reader->headers();
        if (m_limits.spareMs > 0 && !proxyRefused())
            m_spareTimer.start(m_limits.spareMs);
        ProxySignOn* signOn = m_connection->signOn();
        if (signOn && !proxyRefused() && m_connection->route().toProxy())
            signOn->answered();
    }
    switch (m_reader->state()) {
    case HttpAnswerReader::State::AwaitingHead:
        return;
    case HttpAnswerReader::State::Invalid:
        fail(HttpErrors::Of(ErrorNumber::InvalidServerResponse));
        return;
    case HttpAnswerReader::State::Closed:
        fail(HttpErrors::Of(ErrorNumber::ConnectionReset));
        return;
    case HttpAnswerReader::State::Body:
    case HttpAnswerReader::State::Done:
        break;
    }
    if (m_reader->state() == HttpAnswerReader::State::Done) {
        finish(m_reader->reusable());
        return;
    }
    const qint64 read = m_reader->body().size() + m_reader->bodyBeyond();
    // The proxy's own refusal is nobody's answer yet: its page is read to its end, so that the
    // connection carries the request again (NTLM's and Negotiate's legs must go on it).
    if (proxyRefused()) {
        if (read > ProxyTunnel::MaxRefusalBytes)
            finish(false);
        return;
    }
    if (read > m_limits.readBytes || (m_limits.decided && m_limits.decided(m_reader->body())))
        finish(false);
}

void HttpExchange::onSocketEnd()
{
    if (m_over || !m_connection)
        return;
    if (m_phase == Phase::Connecting) {
        // A proxy that wants credentials we do not have, or refuses those of its URL: its 407 is
        // the answer, as any server's status; nothing is made up.
        if (m_connection->error() == QAbstractSocket::ProxyAuthenticationRequiredError) {
            m_status = 407;
            finish(false);
            return;
        }
        failBefore(HttpErrors::FromSocket(m_connection->error(), false, m_connection->sslErrors()));
        return;
    }
    // What came before the end is the answer's.
    onReadyRead();
    if (m_over)
        return;
    // A kept connection closed before a byte of the answer: a GET goes once more, on a new
    // one. A form never does: the server may have taken it.
    if (m_kept && !m_retried && !m_reader->anyByte() && hasNoBody(m_request.method)) {
        m_retried = true;
        releaseConnection(false);
        useConnection(new HttpConnection(HttpRoute::For(m_request.url)), false);
        return;
    }
    if (m_reader->feedEnd() == HttpAnswerReader::State::Done) {
        onAnswerProgress(); // a body that ends with the connection
        return;
    }
    const QAbstractSocket::SocketError error = m_connection->error();
    if (answered())
        failBody(HttpErrors::Of(ErrorNumber::ConnectionReset));
    else if (error == QAbstractSocket::RemoteHostClosedError ||
             error == QAbstractSocket::UnknownSocketError)
        failBefore(HttpErrors::Of(ErrorNumber::ConnectionReset));
    else
        failBefore(HttpErrors::FromSocket(error, true, m_connection->sslErrors()));
}

void HttpExchange::onTimeout()
{
    if (m_over)
        return;
    m_timedOut = true;
    fail(HttpErrors::Of(ErrorNumber::Timeout));
}

void HttpExchange::fail(const QuillboxError& error)
{
    if (answered())
        failBody(error);
    else
        failBefore(error);
}

void HttpExchange::failBefore(const QuillboxError& error)
{
    m_error = error;
    finish(false);
}

void HttpExchange::failBody(const QuillboxError& error)
{
    m_bodyError = error;
    finish(false);
}

void HttpExchange::finish(bool reusable)
{
    if (m_over)
        return;
    if (proxyRefused() && !m_error && !m_timedOut && retryAfterProxyRefusal(reusable))
        return;
    m_over = true;
    m_phase = Phase::Over;
    m_timer.stop();
    m_deadlineTimer.stop();
    m_spareTimer.stop();
    releaseConnection(reusable && !m_unsent);
    emit over();
}

bool HttpExchange::proxyRefused() const
{
    return m_status == 407 && m_connection && m_connection->route().toProxy();
}

bool HttpExchange::retryAfterProxyRefusal(bool reusable)
{
    ProxySignOn* signOn = m_connection->signOn();
    if (!signOn || m_proxyTries >= ProxyTunnel::MaxTries)
        return false;
    if (!signOn->challenged(valuesOf(m_headers, "Proxy-Authenticate")))
        return false;
    ++m_proxyTries;
    // The proxy passed nothing on: the same request, a form's body whole, goes again.
    const bool sameConnection = reusable && !m_unsent && m_connection->stillOpen();
    m_status = 0;
    m_headers.clear();
    m_bodyError.reset();
    m_unsent = false;
    m_spareTimer.stop();
    if (sameConnection) {
        m_reader =
            std::make_unique<HttpAnswerReader>(m_limits.keepBytes, m_request.method == "HEAD");
        writeRequest();
        return true;
    }
    signOn->reconnected();
    auto* next = new HttpConnection(m_connection->route());
    next->takeSignOn(*m_connection);
    releaseConnection(false);
    useConnection(next, false, true);
    return true;
}

void HttpExchange::releaseConnection(bool keep)
{
    if (!m_connection)
        return;
    HttpConnection* connection = std::exchange(m_connection, nullptr);
    connection->disconnect(this);
    if (keep && m_keeper && connection->isReady()) {
        m_keeper->keep(connection);
        return;
    }
    // Often called from the socket's own signal: closed now, deleted once that is over, or
    // with the exchange.
    connection->abort();
    connection->deleteLater();
}
