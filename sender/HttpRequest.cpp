#include "HttpRequest.h"

#include <QEventLoop>
#include <QNetworkProxy>
#include <QPointer>
#include <QTcpSocket>
#include <algorithm>
#include <cctype>
#include <utility>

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

// A server whose headers never end is not allowed to fill memory.
constexpr qsizetype MaxHeaderBytes = 64 * 1024;
// Room for chunk framing around the body bytes a caller asked for.
constexpr qsizetype BodySlack = 64 * 1024;
constexpr qint64 SocketBufferBytes = 64 * 1024;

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

[[noreturn]] void raise(qint32 number)
{
    throw QuillboxError(number, describe(number));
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

// The request sets these itself so that the framing always matches what is written.
bool isFramingHeader(const QByteArray& name)
{
    const QByteArray n = name.toLower();
    return n == "content-length" || n == "transfer-encoding" || n == "connection";
}

} // namespace

bool HttpRequest::IsReservedInvalidName(QString host)
{
    host = host.toLower();
    if (host.endsWith(u'.'))
        host.chop(1);
    return host == u"invalid" || host.endsWith(u".invalid");
}

HttpRequest::HttpRequest(QObject* parent) : QObject(parent)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &HttpRequest::onTimeout);
}

HttpRequest::~HttpRequest()
{
    dropSocket();
    // Deleted while a Send waits: let that wait end; it sees that the object is gone.
    if (m_loop)
        m_loop->quit();
}

void HttpRequest::setTimeouts(const Timeouts& t)
{
    m_timeouts = t;
}

void HttpRequest::Open(const QByteArray& method, const QUrl& url)
{
    if (m_loop)
        raise(IncorrectHandleState);
    if (!isToken(method))
        raise(InvalidArgument);
    if (!url.isValid() || url.host().isEmpty())
        raise(InvalidUrl);
    if (url.scheme().compare(u"http", Qt::CaseInsensitive) != 0)
        raise(UnrecognizedScheme);
    resetExchange();
    m_requestHeaders.clear();
    m_method = method;
    m_url = url;
    m_phase = Phase::Opened;
}

void HttpRequest::SetRequestHeader(const QByteArray& name, const QByteArray& value)
{
    if (m_phase == Phase::Idle)
        raise(CannotCallBeforeOpen);
    if (m_phase != Phase::Opened)
        raise(CannotCallAfterSend);
    if (!isToken(name) || !isFieldValue(value))
        raise(InvalidArgument);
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

    const QString host = m_url.host();
    if (IsReservedInvalidName(host)) {
        m_phase = Phase::Failed;
        raise(ErrorNumber::NameNotResolved);
    }

    m_socket = new QTcpSocket(this);
    m_socket->setProxy(QNetworkProxy::NoProxy);
    m_socket->setReadBufferSize(SocketBufferBytes);
    connect(m_socket, &QTcpSocket::connected, this, &HttpRequest::onConnected);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &HttpRequest::onBytesWritten);
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpRequest::onReadyRead);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &HttpRequest::onSocketError);
    connect(m_socket, &QTcpSocket::disconnected, this, &HttpRequest::onDisconnected);

    m_requestBytes = requestBytes(body);
    m_toWrite = m_requestBytes.size();
    m_phase = Phase::Connecting;
    m_timer.start(m_timeouts.connectMs);
    m_socket->connectToHost(host, static_cast<quint16>(m_url.port(80)));

    waitWhile([this] {
        return m_phase == Phase::Connecting || m_phase == Phase::Sending ||
               m_phase == Phase::Receiving;
    });
    m_timer.stop();
    if (m_phase == Phase::Failed) {
        dropSocket();
        throw *m_error;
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
    m_bodyWanted = std::max<qsizetype>(0, maxBytes);
    m_readingBody = true;
    readAvailable();
    if (decodedBody(m_bodyWanted).state == Parse::More && !m_bodyError) {
        m_timer.start(m_timeouts.receiveMs);
        waitWhile([this] {
            return m_phase == Phase::Answered && !m_bodyError &&
                   decodedBody(m_bodyWanted).state == Parse::More;
        });
        m_timer.stop();
    }
    m_readingBody = false;
    const Body body = decodedBody(m_bodyWanted);
    if (body.state == Parse::Done)
        return body.data;
    if (m_bodyError)
        throw *m_bodyError;
    raise(body.state == Parse::Bad ? ErrorNumber::InvalidServerResponse
                                   : ErrorNumber::ConnectionReset);
}

void HttpRequest::resetExchange()
{
    dropSocket();
    m_timer.stop();
    m_phase = Phase::Idle;
    m_requestBytes.clear();
    m_toWrite = 0;
    m_closed = false;
    m_readingBody = false;
    m_received.clear();
    m_bodyStart = -1;
    m_status = 0;
    m_responseHeaders.clear();
    m_framing = BodyFraming::None;
    m_contentLength = 0;
    m_bodyWanted = 0;
    m_error.reset();
    m_bodyError.reset();
}

void HttpRequest::dropSocket()
{
    if (!m_socket)
        return;
    m_socket->disconnect(this);
    m_socket->abort();
    delete m_socket;
    m_socket = nullptr;
}

QByteArray HttpRequest::requestBytes(const QByteArray& body) const
{
    QByteArray target = m_url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (m_url.hasQuery())
        target += '?' + m_url.query(QUrl::FullyEncoded).toLatin1();

    QByteArray host = m_url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (m_url.port() != -1 && m_url.port() != 80)
        host += ':' + QByteArray::number(m_url.port());

    QList<QPair<QByteArray, QByteArray>> headers{
        {"Host", host}, {"User-Agent", DefaultUserAgent}, {"Accept", "*/*"}};
    for (const auto& set : m_requestHeaders) {
        if (isFramingHeader(set.first))
            continue;
        auto own = std::find_if(headers.begin(), headers.end(), [&](const auto& h) {
            return h.first.compare(set.first, Qt::CaseInsensitive) == 0;
        });
        if (own != headers.end())
            own->second = set.second;
        else
            headers.append(set);
    }
    if (!body.isEmpty() || m_method == "POST" || m_method == "PUT")
        headers.append(qMakePair(QByteArray("Content-Length"), QByteArray::number(body.size())));
    headers.append(qMakePair(QByteArray("Connection"), QByteArray("close")));

    QByteArray out = m_method + ' ' + target + " HTTP/1.1\r\n";
    for (const auto& h : headers)
        out += h.first + ": " + h.second + "\r\n";
    out += "\r\n";
    out += body;
    return out;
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

void HttpRequest::finish(Phase phase)
{
    m_timer.stop();
    m_phase = phase;
    if (m_loop)
        m_loop->quit();
}

void HttpRequest::fail(qint32 number, const QString& description)
{
    m_timer.stop();
    if (m_phase == Phase::Answered) {
        if (!m_bodyError)
            m_bodyError = QuillboxError(number, description);
    } else if (m_phase != Phase::Failed) {
        m_error = QuillboxError(number, description);
        m_phase = Phase::Failed;
    }
    if (m_loop)
        m_loop->quit();
}

void HttpRequest::onConnected()
{
    if (m_phase != Phase::Connecting)
        return;
    m_phase = Phase::Sending;
    m_timer.start(m_timeouts.sendMs);
    m_socket->write(std::exchange(m_requestBytes, {}));
}

void HttpRequest::onBytesWritten(qint64 n)
{
    if (m_phase != Phase::Sending)
        return;
    m_toWrite -= n;
    if (m_toWrite <= 0) {
        m_phase = Phase::Receiving;
        m_timer.start(m_timeouts.receiveMs);
    }
}

void HttpRequest::onReadyRead()
{
    if (m_phase == Phase::Sending || m_phase == Phase::Receiving) {
        readAvailable();
        if (m_phase == Phase::Receiving)
            m_timer.start(m_timeouts.receiveMs);
        switch (parseHeaders()) {
        case Parse::Done:
            finish(Phase::Answered);
            break;
        case Parse::Bad:
            fail(ErrorNumber::InvalidServerResponse, describe(ErrorNumber::InvalidServerResponse));
            break;
        case Parse::More:
            break;
        }
    } else if (m_phase == Phase::Answered && m_readingBody) {
        readAvailable();
        m_timer.start(m_timeouts.receiveMs);
        if (decodedBody(m_bodyWanted).state != Parse::More && m_loop)
            m_loop->quit();
    }
}

void HttpRequest::onSocketError()
{
    const auto error = m_socket->error();
    if (error == QAbstractSocket::RemoteHostClosedError) {
        onDisconnected();
        return;
    }
    switch (m_phase) {
    case Phase::Connecting: {
        qint32 number = ErrorNumber::CannotConnect;
        if (error == QAbstractSocket::HostNotFoundError)
            number = ErrorNumber::NameNotResolved;
        else if (error == QAbstractSocket::SocketTimeoutError)
            number = ErrorNumber::Timeout;
        fail(number, describe(number));
        break;
    }
    case Phase::Sending:
    case Phase::Receiving:
    case Phase::Answered: {
        const qint32 number = error == QAbstractSocket::SocketTimeoutError
                                  ? ErrorNumber::Timeout
                                  : ErrorNumber::ConnectionReset;
        fail(number, describe(number));
        break;
    }
    default:
        break;
    }
}

void HttpRequest::onDisconnected()
{
    if (m_closed)
        return;
    switch (m_phase) {
    case Phase::Connecting:
        fail(ErrorNumber::CannotConnect, describe(ErrorNumber::CannotConnect));
        break;
    case Phase::Sending:
    case Phase::Receiving: {
        readAvailable();
        m_closed = true;
        const Parse parsed = parseHeaders();
        if (parsed == Parse::Done) {
            finish(Phase::Answered);
        } else {
            // Nothing at all is a reset; half an answer is a broken one.
            const qint32 number = m_received.isEmpty() ? ErrorNumber::ConnectionReset
                                                       : ErrorNumber::InvalidServerResponse;
            fail(number, describe(number));
        }
        break;
    }
    case Phase::Answered:
        if (m_readingBody)
            readAvailable();
        m_closed = true;
        if (m_loop)
            m_loop->quit();
        break;
    default:
        break;
    }
}

void HttpRequest::onTimeout()
{
    if (m_phase == Phase::Answered && !m_readingBody)
        return;
    fail(ErrorNumber::Timeout, describe(ErrorNumber::Timeout));
}

void HttpRequest::readAvailable()
{
    if (!m_socket)
        return;
    const qsizetype limit =
        m_bodyStart < 0 ? MaxHeaderBytes + 1 : m_bodyStart + m_bodyWanted + BodySlack;
    const qint64 room = limit - m_received.size();
    if (room > 0 && m_socket->bytesAvailable() > 0)
        m_received += m_socket->read(room);
}

HttpRequest::Parse HttpRequest::parseHeaders()
{
    for (;;) {
        // Lines end in CRLF; a bare LF is taken too, as lenient clients do.
        qsizetype end = -1;
        qsizetype endLength = 0;
        for (qsizetype i = m_received.indexOf('\n'); i >= 0; i = m_received.indexOf('\n', i + 1)) {
            if (i + 1 < m_received.size() && m_received[i + 1] == '\n') {
                end = i;
                endLength = 2;
                break;
            }
            if (i + 2 < m_received.size() && m_received[i + 1] == '\r' &&
                m_received[i + 2] == '\n') {
                end = i;
                endLength = 3;
                break;
            }
        }
        if (end < 0) {
            // Not even the start of a status line, or headers that never end.
            const QByteArray head = m_received.left(5);
            if (!QByteArray("HTTP/").startsWith(head))
                return Parse::Bad;
            return m_received.size() > MaxHeaderBytes ? Parse::Bad : Parse::More;
        }
        if (end > MaxHeaderBytes)
            return Parse::Bad;

        QList<QByteArray> lines = m_received.left(end).split('\n');
        for (auto& line : lines) {
            if (line.endsWith('\r'))
                line.chop(1);
        }
        const QByteArray statusLine = lines.takeFirst();
        // "HTTP/1.1 200 OK": version, a space, three digits, then a space or nothing.
        if (statusLine.size() < 12 || !statusLine.startsWith("HTTP/") ||
            !std::isdigit(static_cast<unsigned char>(statusLine[5])) || statusLine[6] != '.' ||
            !std::isdigit(static_cast<unsigned char>(statusLine[7])) || statusLine[8] != ' ')
            return Parse::Bad;
        const QByteArray code = statusLine.mid(9, 3);
        if (!std::all_of(code.begin(), code.end(),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
            (statusLine.size() > 12 && statusLine[12] != ' '))
            return Parse::Bad;
        const int status = code.toInt();
        if (status < 100)
            return Parse::Bad;

        QList<QPair<QByteArray, QByteArray>> headers;
        for (const QByteArray& line : std::as_const(lines)) {
            if (!line.isEmpty() && (line[0] == ' ' || line[0] == '\t') && !headers.isEmpty()) {
                headers.last().second += ' ' + line.trimmed();
                continue;
            }
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0 || !isToken(line.left(colon)))
                return Parse::Bad;
            headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
        }

        const qsizetype bodyStart = end + endLength;
        // Interim answers (100 Continue and the like) come before the real one.
        if (status < 200 && status != 101) {
            m_received.remove(0, bodyStart);
            continue;
        }

        m_status = status;
        m_responseHeaders = headers;
        m_bodyStart = bodyStart;
        m_framing = BodyFraming::UntilClose;
        QByteArray transferEncoding;
        QByteArray contentLength;
        for (const auto& h : std::as_const(headers)) {
            if (h.first.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
                transferEncoding = h.second.toLower();
            else if (h.first.compare("Content-Length", Qt::CaseInsensitive) == 0)
                contentLength = h.second;
        }
        if (m_method == "HEAD" || status < 200 || status == 204 || status == 304) {
            m_framing = BodyFraming::None;
        } else if (transferEncoding.contains("chunked")) {
            m_framing = BodyFraming::Chunked;
        } else if (!contentLength.isEmpty()) {
            bool ok = false;
            m_contentLength = contentLength.toLongLong(&ok);
            if (!ok || m_contentLength < 0)
                return Parse::Bad;
            m_framing = BodyFraming::Length;
        }
        return Parse::Done;
    }
}

HttpRequest::Body HttpRequest::decodedBody(qsizetype maxBytes) const
{
    const QByteArray available = m_received.mid(m_bodyStart);
    switch (m_framing) {
    case BodyFraming::None:
        return {{}, Parse::Done};
    case BodyFraming::Length: {
        const qsizetype wanted = qMin<qint64>(m_contentLength, maxBytes);
        if (available.size() >= wanted)
            return {available.left(wanted), Parse::Done};
        return {available, m_closed ? Parse::Bad : Parse::More};
    }
    case BodyFraming::UntilClose:
        if (available.size() >= maxBytes || m_closed)
            return {available.left(maxBytes), Parse::Done};
        return {available, Parse::More};
    case BodyFraming::Chunked:
        return chunkedBody(maxBytes);
    }
    return {{}, Parse::Bad};
}

HttpRequest::Body HttpRequest::chunkedBody(qsizetype maxBytes) const
{
    Body body;
    const Parse more = m_closed ? Parse::Bad : Parse::More;
    qsizetype pos = m_bodyStart;
    while (body.data.size() < maxBytes) {
        const qsizetype eol = m_received.indexOf("\r\n", pos);
        if (eol < 0) {
            body.state = more;
            return body;
        }
        QByteArray sizeField = m_received.mid(pos, eol - pos);
        const qsizetype extension = sizeField.indexOf(';');
        if (extension >= 0)
            sizeField.truncate(extension);
        bool ok = false;
        const qint64 size = sizeField.trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0) {
            body.state = Parse::Bad;
            return body;
        }
        if (size == 0) {
            body.state = Parse::Done;
            return body;
        }
        const qsizetype dataStart = eol + 2;
        const qint64 present = qMin<qint64>(size, m_received.size() - dataStart);
        const qint64 take = qMin<qint64>(present, maxBytes - body.data.size());
        body.data += m_received.mid(dataStart, take);
        if (body.data.size() >= maxBytes)
            break;
        if (present < size) {
            body.state = more;
            return body;
        }
        pos = dataStart + size;
        if (m_received.size() < pos + 2) {
            body.state = more;
            return body;
        }
        if (m_received.mid(pos, 2) != "\r\n") {
            body.state = Parse::Bad;
            return body;
        }
        pos += 2;
    }
    body.state = Parse::Done;
    return body;
}
