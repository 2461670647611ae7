#include "VersionGate.h"

#include "ConnectionCut.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <memory>
#include <utility>

namespace {

constexpr char ThisVersion[] = "4.0.0";
// Only this much of the version text is ever looked at.
constexpr qsizetype VersionBufferBytes = 100;
// Nobody looks at the usage page; a page larger than this is not worth loading to the end.
constexpr qint64 MaxPingBytes = 1024 * 1024;

} // namespace

VersionGate::VersionGate(const QString& homeSite, QNetworkAccessManager* manager, QObject* parent)
    : QObject(parent), m_homeSite(homeSite),
      m_manager(manager ? manager : HttpRequest::NewManager(this))
{
}

VersionGate::~VersionGate()
{
    stopUsagePings();
}

void VersionGate::setTimeouts(const HttpRequest::Timeouts& t)
{
    m_timeouts = t;
}

bool VersionGate::CheckVersion()
{
    pingUsagePage();

    QByteArray buffer(VersionBufferBytes, ' ');
    try {
        const QByteArray text = fetchVersionText();
        buffer.replace(0, text.size(), text);
    } catch (const QuillboxError&) {
        // No text to be had: the buffer stays blank and the send is refused.
    } catch (const std::exception&) {
    }
    return buffer.contains(ThisVersion);
}

void VersionGate::pingUsagePage()
{
    const QUrl url(m_homeSite + QStringLiteral("/quillbox/hiddenpage.htm"));
    if (HttpRequest::IsReservedInvalidName(url.host()))
        return;
    QNetworkRequest request(url);
    request.setTransferTimeout(m_timeouts.receiveMs);
    // The page is loaded as a browser would: the site's redirects are followed, but never
    // from https down to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    // No compression, as every request here asks (see HttpRequest).
    request.setRawHeader("Accept-Encoding", "identity");
    // HTTP/1.1, as every exchange here (Qt 6.4's HTTP/2 never holds a flooding server back),
    // so it takes a connection of its own and never holds up the version text.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // On a manager of its own, as the page once loaded in a browser of its own: Qt runs each
    // manager's exchanges on one network thread, and a page whose head never ends keeps that
    // thread reading (ConnectionCut.h). The version text and the form never wait on it.
    if (!m_pingManager)
        m_pingManager = HttpRequest::NewManager(this);
    QNetworkReply* reply = m_pingManager->get(request);
    FloodGuard::instance()->arm();
    connect(reply, &QObject::destroyed, FloodGuard::instance(), &FloodGuard::disarm);
    // Qt's network thread reads no further ahead than this before handing it over.
    reply->setReadBufferSize(64 * 1024);
    m_pings.removeIf([](const QPointer<QNetworkReply>& p) { return !p; });
    m_pings.append(reply);
    auto received = std::make_shared<qint64>(0);
    // Read as it comes, or the stack would hold it; nothing of it is kept.
    connect(reply, &QNetworkReply::readyRead, reply, [reply, received] {
        *received += reply->skip(reply->bytesAvailable());
        if (*received > MaxPingBytes)
            reply->abort();
    });
    // A page that trickles in is not loaded for longer than any exchange may last.
    QTimer::singleShot(m_timeouts.totalMs, reply, [reply] { giveUp(reply); });
    connect(reply, &QNetworkReply::finished, reply, [reply] {
        // Given up by Qt's own silence time-out, or by the abort above: should Qt's thread
        // still be kept reading it, the guard watches on (ConnectionCut.h).
        if (reply->error() == QNetworkReply::OperationCanceledError ||
            reply->error() == QNetworkReply::TimeoutError)
            FloodGuard::instance()->linger();
        reply->deleteLater();
    });
}

void VersionGate::giveUp(QNetworkReply* reply)
{
    if (!reply->isFinished())
        reply->abort();
}

void VersionGate::stopUsagePings()
{
    for (const QPointer<QNetworkReply>& reply : std::exchange(m_pings, {})) {
        if (reply) {
            giveUp(reply);
            delete reply;
        }
    }
}

QByteArray VersionGate::fetchVersionText()
{
    HttpRequest request(m_manager);
    request.setTimeouts(m_timeouts);
    // The transfer stops once the buffer is full; the rest of the text is never looked at.
    request.setBodyLimit(VersionBufferBytes);
    // Once the text names this version, nothing after it can change the answer.
    request.setBodyDecided([](const QByteArray& body) { return body.contains(ThisVersion); });
    request.Open("GET", QUrl(m_homeSite + QStringLiteral("/quillbox/version.txt")));
    request.SetRequestHeader("User-Agent", "API-Guide test program");
    // Always the server's current text, never a copy from a cache on the way.
    request.SetRequestHeader("Cache-Control", "no-cache");
    request.SetRequestHeader("Pragma", "no-cache");
    request.Send({});
    request.WaitForResponse();
    // Whatever the status: the site's error page is read like any other text, and a text cut
    // off is taken as far as it came.
    return request.ReceivedBody();
}
