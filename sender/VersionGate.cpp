#include "VersionGate.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <memory>

namespace {

constexpr char ThisVersion[] = "4.0.0";
// Only this much of the version text is ever looked at.
constexpr qsizetype VersionBufferBytes = 100;
// The old fetch followed the site's redirects; so do we, within reason.
constexpr int MaxRedirects = 5;
// Nobody looks at the usage page; a page larger than this is not worth loading to the end.
constexpr qint64 MaxPingBytes = 1024 * 1024;

} // namespace

VersionGate::VersionGate(const QString& homeSite, QObject* parent)
    : QObject(parent), m_homeSite(homeSite), m_pings(new QNetworkAccessManager(this))
{
    m_pings->setProxy(QNetworkProxy::NoProxy);
}

// The usage pages still loading are children of m_pings and are aborted with it.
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
    QNetworkReply* reply = m_pings->get(request);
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
    HttpRequest request;
    request.setTimeouts(m_timeouts);
    QUrl url(m_homeSite + QStringLiteral("/quillbox/version.txt"));
    for (int redirects = 0;; ++redirects) {
        request.Open("GET", url);
        request.SetRequestHeader("User-Agent", "API-Guide test program");
        // Always the server's current text, never a copy from a cache on the way.
        request.SetRequestHeader("Cache-Control", "no-cache");
        request.SetRequestHeader("Pragma", "no-cache");
        request.Send({});
        request.WaitForResponse();

        const int status = request.Status();
        const bool redirect =
            status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (redirect && redirects < MaxRedirects) {
            const QUrl next = url.resolved(
                QUrl::fromEncoded(request.GetResponseHeader("Location"), QUrl::StrictMode));
            if (next.isValid() && next.scheme() == u"http" && next != url) {
                url = next;
                continue;
            }
        }
        // Whatever the status: the site's error page is read like any other text.
        return request.ReadResponseBody(VersionBufferBytes);
    }
}
