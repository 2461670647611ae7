#include "VersionGate.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <memory>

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

// Usage pages still loading belong to the manager and end with it.
VersionGate::~VersionGate() = default;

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
    // Pooled apart from the version text's connection, which it could hold up over https.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    QNetworkReply* reply = m_manager->get(request);
    auto received = std::make_shared<qint64>(0);
    connect(reply, &QNetworkReply::readyRead, reply, [reply, received] {
        *received += reply->readAll().size();
        if (*received > MaxPingBytes)
            reply->abort();
    });
    connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}

QByteArray VersionGate::fetchVersionText()
{
    HttpRequest request(m_manager);
    request.setTimeouts(m_timeouts);
    request.Open("GET", QUrl(m_homeSite + QStringLiteral("/quillbox/version.txt")));
    request.SetRequestHeader("User-Agent", "API-Guide test program");
    // Always the server's current text, never a copy from a cache on the way.
    request.SetRequestHeader("Cache-Control", "no-cache");
    request.SetRequestHeader("Pragma", "no-cache");
    request.Send({});
    request.WaitForResponse();
    // Whatever the status: the site's error page is read like any other text.
    return request.ReadResponseBody(VersionBufferBytes);
}
