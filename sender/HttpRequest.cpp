#include "HttpRequest.h"

#include "ConnectionCut.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkCookieJar>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopeGuard>
#include <cstring>

namespace {

// Numbers of the old request object's errors that callers and users know, as signed HRESULTs.
constexpr qint32 InvalidUrl = -2147012891;           // 0x80072EE5
constexpr qint32 UnrecognizedScheme = -2147012890;   // 0x80072EE6
constexpr qint32 OperationCancelled = -2147012879;   // 0x80072EF1
constexpr qint32 IncorrectHandleState = -2147012877; // 0x80072EF3
constexpr qint32 CannotCallBeforeOpen = -2147012796; // 0x80072F44
constexpr qint32 CannotCallBeforeSend = -2147012794; // 0x80072F46
constexpr qint32 CannotCallAfterSend = -2147012793;  // 0x80072F47
constexpr qint32 InvalidArgument = -2147024809;      // 0x80070057

// What the stack may hold of an answer nobody has read yet. It holds to this only for a
// GET over HTTP/1.1, so every answer is also read as it comes (see onReadyRead).
constexpr qint64 ReadBufferBytes = 64 * 1024;

const QByteArray DefaultUserAgent = "Mozilla/4.0 (compatible; Quillbox 4.0)";

QString describe(qint32 number)
{
    switch (number) {
    case ErrorNumber::NameNotResolved:
        return QStringLiteral("Не удалось разрешить имя сервера");
    case ErrorNumber::CannotConnect:
        return QStringLiteral("Не удалось установить соединение с сервером");
    case ErrorNumber::Timeout:
        return QStringLiteral("Истекло время ожидания ответа сервера");
    case ErrorNumber::ConnectionReset:
        return QStringLiteral("Соединение с сервером было сброшено");
    case ErrorNumber::InvalidServerResponse:
        return QStringLiteral("Сервер вернул недопустимый ответ");
    case ErrorNumber::SecureFailure:
        return QStringLiteral("Не удалось установить защищённое соединение с сервером");
    case ErrorNumber::TooManyRedirects:
        return QStringLiteral("Слишком много перенаправлений");
    case InvalidUrl:
        return QStringLiteral("Недопустимый адрес сервера");
    case UnrecognizedScheme:
        return QStringLiteral("Протокол адреса не поддерживается");
    case OperationCancelled:
        return QStringLiteral("Операция была отменена");
    case IncorrectHandleState:
        return QStringLiteral("Запрос уже выполняется");
    case CannotCallBeforeOpen:
        return QStringLiteral("Запрос ещё не открыт");
    case CannotCallBeforeSend:
        return QStringLiteral("Запрос ещё не отправлен или не получил ответа");
    case CannotCallAfterSend:
        return QStringLiteral("Запрос уже отправлен");
    case InvalidArgument:
        return QStringLiteral("Недопустимый параметр");
    }
    return QStringLiteral("Ошибка обмена с сервером");
}

QuillboxError errorOf(qint32 number)
{
    return QuillboxError(number, describe(number));
}

[[noreturn]] void raise(qint32 number)
{
    throw errorOf(number);
}

// Why a certificate was refused, in the user's words.
QString describeCertificate(const QList<QSslError>& errors)
{
    for (const QSslError& e : errors) {
        switch (e.error()) {
        case QSslError::HostNameMismatch:
            return QStringLiteral("сертификат сервера выдан для другого имени");
        case QSslError::CertificateExpired:
            return QStringLiteral("срок действия сертификата сервера истёк");
        case QSslError::CertificateNotYetValid:
            return QStringLiteral("сертификат сервера ещё не действителен");
        case QSslError::CertificateRevoked:
            return QStringLiteral("сертификат сервера отозван");
        case QSslError::SelfSignedCertificate:
        case QSslError::SelfSignedCertificateInChain:
        case QSslError::UnableToGetLocalIssuerCertificate:
        case QSslError::UnableToGetIssuerCertificate:
        case QSslError::UnableToVerifyFirstCertificate:
        case QSslError::CertificateUntrusted:
            return QStringLiteral("сертификат сервера не является доверенным");
        default:
            break;
        }
    }
    return errors.isEmpty() ? QString() : QStringLiteral("сертификат сервера не прошёл проверку");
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
    return n == "content-length" || n == "transfer-encoding" || n == "connection";
}

// The body as a stream that can be read only once. Qt's stack sends a request again on its
// own when the connection drops before the answer; for a form that may already have been
// taken, that is a second message to the subscriber. A body it cannot rewind ends the
// exchange with an error instead.
class SendOnce : public QIODevice {
public:
    SendOnce(QByteArray data, QObject* parent) : QIODevice(parent), m_data(std::move(data))
    {
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }
    bool seek(qint64) override { return false; }
    qint64 bytesAvailable() const override
    {
        return m_data.size() - m_pos + QIODevice::bytesAvailable();
    }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        const qint64 n = std::min<qint64>(maxSize, m_data.size() - m_pos);
        std::memcpy(data, m_data.constData() + m_pos, size_t(n));
        m_pos += n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_data;
    qint64 m_pos = 0;
};

bool isWebScheme(const QUrl& url)
{
    return url.scheme() == u"http" || url.scheme() == u"https";
}

} // namespace

bool HttpRequest::IsReservedInvalidName(QString host)
{
    host = host.toLower();
    if (host.endsWith(u'.'))
        host.chop(1);
    return host == u"invalid" || host.endsWith(u".invalid");
}

QNetworkAccessManager* HttpRequest::NewManager(QObject* parent)
{
    // Offices, schools and many public networks let nothing out but through their proxy:
    // take the system's, as libproxy finds it (http_proxy, https_proxy, no_proxy, the
    // desktop's settings). No credentials are ever offered to it.
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    auto* manager = new QNetworkAccessManager(parent);
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    return manager;
}

HttpRequest::HttpRequest(QNetworkAccessManager* manager, QObject* parent)
    : QObject(parent), m_manager(manager ? manager : NewManager(this))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &HttpRequest::onTimeout);
    m_totalTimer.setSingleShot(true);
    connect(&m_totalTimer, &QTimer::timeout, this, &HttpRequest::onTimeout);
    m_spareTimer.setSingleShot(true);
    connect(&m_spareTimer, &QTimer::timeout, this, &HttpRequest::wake);
}

HttpRequest::~HttpRequest()
{
    dropReply();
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
    dropReply();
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
    m_manager->setCookieJar(new QNetworkCookieJar);
    m_totalTimer.start(m_timeouts.totalMs);
    FloodGuard* guard = FloodGuard::instance();
    guard->arm();
    const auto disarm = qScopeGuard([guard] { guard->disarm(); });
    // The guard's verdict is this exchange's only when the connection it cut went where this
    // hop goes while its head was awaited; the reply's own error then says it was closed.
    const QMetaObject::Connection flooded = connect(
        guard, &FloodGuard::connectionCut, this, [this](const QHostAddress& peer, quint16 port) {
            if (m_phase == Phase::Waiting && m_reply && isThisHop(peer, port))
                m_flooded = true;
        });
    const auto forget = qScopeGuard([flooded] { QObject::disconnect(flooded); });

    for (int hops = 0;; ++hops) {
        m_phase = Phase::Waiting;
        m_flooded = false;
        if (IsReservedInvalidName(m_url.host()))
            fail(errorOf(ErrorNumber::NameNotResolved));
        else
            startReply();
        // The whole answer is awaited, as the old object did, so the connection is free for
        // the next exchange; a body past the limit is cut and its connection closed, and one
        // that stalls ends with what came.
        waitWhile([this] {
            return m_phase == Phase::Waiting || (m_phase == Phase::Answered && bodyPending());
        });
        // An answer given up on before its end is aborted through Qt; should Qt's thread be
        // kept reading it, the guard watches on until its connection goes quiet or floods.
        if (m_timedOut || (m_reply && !m_finished))
            guard->linger();
        // Nothing of this answer is received any more.
        dropReply();
        const bool timeIsUp = !m_totalTimer.isActive();
        if (m_phase == Phase::Failed) {
            m_totalTimer.stop();
            throw *m_error;
        }

        const bool redirect = m_status == 301 || m_status == 302 || m_status == 303 ||
                              m_status == 307 || m_status == 308;
        if (!redirect) {
            m_totalTimer.stop();
            return;
        }
        if (timeIsUp) {
            // A final answer never came within the exchange's time.
            m_phase = Phase::Failed;
            m_error = errorOf(ErrorNumber::Timeout);
            throw *m_error;
        }
        const QByteArray location = GetResponseHeader("Location");
        const QUrl next = m_url.resolved(QUrl::fromEncoded(location, QUrl::StrictMode));
        // A redirect that cannot be followed, or only down from https to http, is the answer.
        if (location.isEmpty() || !next.isValid() || next.host().isEmpty() || !isWebScheme(next) ||
            (m_url.scheme() == u"https" && next.scheme() != u"https")) {
            m_totalTimer.stop();
            return;
        }
        if (hops == MaxRedirects) {
            m_totalTimer.stop();
            m_phase = Phase::Failed;
            m_error = errorOf(ErrorNumber::TooManyRedirects);
            throw *m_error;
        }
        if (m_status <= 303 && m_method != "GET" && m_method != "HEAD") {
            m_method = "GET";
            m_body.clear();
            m_requestHeaders.removeIf([](const auto& h) {
                return h.first.compare("Content-Type", Qt::CaseInsensitive) == 0;
            });
        }
        m_url = next;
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

void HttpRequest::startReply()
{
    QNetworkRequest request(m_url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // HTTP/1.1 only: Qt 6.4's HTTP/2 has no back-pressure. It grants the server more window
    // for every frame received, read or not, so a server that floods fills memory until our
    // abort reaches the network thread; HTTP/1.1 reads no faster than the reply is read.
    // Plain http never speaks HTTP/2 here (no h2c), and is left as it is so that it finds
    // the connection connectToHost() opened early, which is pooled as allowing HTTP/2.
    if (m_url.scheme() == u"https")
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setRawHeader("User-Agent", DefaultUserAgent);
    // No compression, as the old object asked: Qt would otherwise offer gzip and deflate and
    // unpack what came. Qt 6.4 writes its offer whenever the request has none, so "identity"
    // is how no compression is asked for; an answer packed all the same is taken as it came.
    request.setRawHeader("Accept-Encoding", "identity");
    for (const auto& header : std::as_const(m_requestHeaders))
        request.setRawHeader(header.first, header.second);

    m_finished = false;
    m_timedOut = false;
    m_sslErrors.clear();
    m_status = 0;
    m_responseHeaders.clear();
    m_responseBody.clear();
    m_bodyError.reset();
    if (m_method == "GET") {
        m_reply = m_manager->get(request);
    } else if (m_method == "HEAD") {
        m_reply = m_manager->head(request);
    } else {
        request.setHeader(QNetworkRequest::ContentLengthHeader, m_body.size());
        request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
        auto* body = new SendOnce(m_body, nullptr);
        m_reply = m_manager->sendCustomRequest(request, m_method, body);
        body->setParent(m_reply);
    }
    m_reply->setReadBufferSize(ReadBufferBytes);

    // Lookup and connection get the first time-out; every sign of progress restarts the
    // one of the phase it belongs to.
    auto restart = [this](int ms) {
        if (!m_finished)
            m_timer.start(ms);
    };
    m_timer.start(m_timeouts.connectMs);
    connect(m_reply, &QNetworkReply::uploadProgress, this, [restart, this](qint64 sent, qint64) {
        if (sent > 0)
            restart(m_timeouts.sendMs);
    });
    connect(m_reply, &QNetworkReply::requestSent, this,
            [restart, this] { restart(m_timeouts.receiveMs); });
    connect(m_reply, &QNetworkReply::readyRead, this, [restart, this] {
        restart(m_timeouts.receiveMs);
        onReadyRead();
    });
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &HttpRequest::onMetaData);
    connect(m_reply, &QNetworkReply::sslErrors, this,
            [this](const QList<QSslError>& errors) { m_sslErrors = errors; });
    connect(m_reply, &QNetworkReply::finished, this, &HttpRequest::onFinished);
}

void HttpRequest::dropReply()
{
    m_timer.stop();
    m_spareTimer.stop();
    if (!m_reply)
        return;
    QNetworkReply* reply = m_reply;
    m_reply = nullptr;
    reply->disconnect(this);
    reply->abort();
    // Never called from the reply's own signals, so it can go now: nothing of it is left
    // once the send is over.
    delete reply;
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

void HttpRequest::fail(const QuillboxError& error)
{
    m_timer.stop();
    if (m_phase == Phase::Answered) {
        if (!m_bodyError)
            m_bodyError = error;
    } else if (m_phase != Phase::Failed) {
        m_error = error;
        m_phase = Phase::Failed;
    }
    wake();
}

void HttpRequest::onMetaData()
{
    if (m_phase != Phase::Waiting || !m_reply)
        return;
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return;
    m_status = status.toInt();
    m_responseHeaders = m_reply->rawHeaderPairs();
    m_phase = Phase::Answered;
    m_timer.start(m_timeouts.receiveMs);
    if (m_bodyLimit == 0)
        m_spareTimer.start(SpareBodyMs);
    wake();
}

bool HttpRequest::bodyPending() const
{
    if (!m_reply || m_finished || m_bodyError)
        return false;
    if (m_bodyDecided && m_bodyDecided(m_responseBody))
        return false;
    return m_bodyLimit == 0 ? m_spareTimer.isActive() : m_responseBody.size() < m_bodyLimit;
}

void HttpRequest::onReadyRead()
{
    if (!m_reply || !m_reply->isOpen())
        return;
    // Everything is taken off the reply at once: for a request with a body the stack keeps
    // what is not read without any bound. Past the limit it is dropped, and the wait ends so
    // the transfer is stopped.
    if (m_phase == Phase::Answered)
        m_responseBody += m_reply->read(m_bodyLimit - m_responseBody.size());
    m_reply->skip(m_reply->bytesAvailable());
    if (!bodyPending())
        wake();
}

void HttpRequest::onFinished()
{
    m_finished = true;
    m_timer.stop();
    if (m_phase == Phase::Waiting)
        onMetaData();
    onReadyRead();
    // An HTTP error status is an answer like any other; only a failed transfer is an error.
    QNetworkReply::NetworkError error = m_reply ? m_reply->error() : QNetworkReply::NoError;
    // A proxy that wants credentials is answered like any server with a status: none are
    // offered.
    if (error == QNetworkReply::ProxyAuthenticationRequiredError && m_phase == Phase::Waiting &&
        !m_timedOut) {
        m_status = 407;
        m_phase = Phase::Answered;
        error = QNetworkReply::NoError;
    }
    const bool statusError =
        (error >= QNetworkReply::ContentAccessDenied &&
         error <= QNetworkReply::UnknownContentError) ||
        (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
    const bool transferFailed =
        error != QNetworkReply::NoError && (!statusError || m_status == 0 || m_timedOut);
    if (transferFailed || m_phase == Phase::Waiting)
        fail(replyError());
    wake();
}

void HttpRequest::onTimeout()
{
    if (m_finished || !m_reply)
        return;
    if (m_phase == Phase::Answered) {
        // The body stalled: what has come stays readable, the rest is an error.
        fail(errorOf(ErrorNumber::Timeout));
        return;
    }
    m_timedOut = true;
    m_reply->abort(); // finishes the reply, which reports the time-out
}

QuillboxError HttpRequest::TransferError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ProxyNotFoundError:
        return errorOf(ErrorNumber::NameNotResolved);
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::ProxyConnectionRefusedError:
        return errorOf(ErrorNumber::CannotConnect);
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
        return errorOf(ErrorNumber::Timeout);
    case QNetworkReply::SslHandshakeFailedError:
        return errorOf(ErrorNumber::SecureFailure);
    case QNetworkReply::OperationCanceledError:
        return errorOf(OperationCancelled);
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError:
        return errorOf(ErrorNumber::InvalidServerResponse);
    default:
        // The connection broke: before an answer began, or in the middle of one.
        return errorOf(ErrorNumber::ConnectionReset);
    }
}

bool HttpRequest::isThisHop(const QHostAddress& peer, quint16 port) const
{
    QString host = m_url.host();
    int hopPort = m_url.port(m_url.scheme() == u"https" ? 443 : 80);
    // The manager's own proxy, or the one the system names for this address.
    QNetworkProxy proxy = m_manager->proxy();
    if (proxy.type() == QNetworkProxy::DefaultProxy)
        proxy = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(m_url)).value(0);
    if (proxy.type() == QNetworkProxy::HttpProxy || proxy.type() == QNetworkProxy::Socks5Proxy) {
        host = proxy.hostName();
        hopPort = proxy.port();
    }
    if (hopPort != port)
        return false;
    // A name is not looked up again here: its port, and the reply's own error, must do.
    const QHostAddress literal(host);
    return literal.isNull() || literal.isEqual(peer, QHostAddress::ConvertV4MappedToIPv4);
}

QuillboxError HttpRequest::replyError() const
{
    if (m_timedOut)
        return errorOf(ErrorNumber::Timeout);
    const QNetworkReply::NetworkError error = m_reply ? m_reply->error() : QNetworkReply::NoError;
    // The flood guard shut down this exchange's connection, which was taking in a head without
    // end: the reply then finds it closed. Any other failure keeps its own error.
    // A form whose connection closed before its answer is one Qt cannot send again.
    if (m_flooded && (error == QNetworkReply::RemoteHostClosedError ||
                      error == QNetworkReply::ContentReSendError ||
                      error == QNetworkReply::UnknownNetworkError))
        return errorOf(ErrorNumber::InvalidServerResponse);
    switch (error) {
    case QNetworkReply::SslHandshakeFailedError: {
        const QString reason = describeCertificate(m_sslErrors);
        if (reason.isEmpty())
            return errorOf(ErrorNumber::SecureFailure);
        return QuillboxError(ErrorNumber::SecureFailure,
                             describe(ErrorNumber::SecureFailure) + QStringLiteral(": ") + reason);
    }
    case QNetworkReply::UnknownNetworkError:
        // How Qt reports, before any answer, a proxy that refuses the tunnel or cannot be
        // reached, and a network it cannot reach: no connection was had.
        if (m_phase == Phase::Waiting)
            return errorOf(ErrorNumber::CannotConnect);
        return errorOf(ErrorNumber::ConnectionReset);
    default:
        return TransferError(error);
    }
}
