#include "message/VersionGate.h"

#include "net/ConnectionKeeper.h"
#include "net/HttpExchange.h"

#include <QUrl>
#include <atomic>
#include <utility>

namespace {

constexpr char ThisVersion[] = "4.0.0";
// Only this much of the version text is ever looked at.
constexpr qsizetype VersionBufferBytes = 100;
// Nobody looks at the usage page; a page larger than this is not worth loading to the end.
constexpr qint64 MaxPingBytes = 1024 * 1024;

std::atomic<int> pagesAlive{0};

} // namespace

VersionGate::VersionGate(const QString& homeSite, ConnectionKeeper* keeper, QObject* parent)
    : QObject(parent), m_homeSite(homeSite), m_keeper(keeper ? keeper : new ConnectionKeeper(this)),
      m_pingKeeper(new ConnectionKeeper(this))
{
}

VersionGate::~VersionGate()
{
    stopUsagePings();
}

int VersionGate::UsagePagesAlive()
{
    return pagesAlive;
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
    // A new send's page takes the place of one still loading.
    stopUsagePings();
    // A page that trickles in is not loaded for longer than any exchange may last.
    startPing(QUrl(m_homeSite + QStringLiteral("/quillbox/hiddenpage.htm")),
              QDeadlineTimer(m_timeouts.totalMs), 0);
}

void VersionGate::startPing(const QUrl& url, QDeadlineTimer deadline, int hops)
{
    if (HttpRequest::IsReservedInvalidName(url.host()))
        return;
    // Asked as a browser asks for a page, never from a cache on the way.
    HttpExchange::Request request{
        "GET",
        url,
        {{"User-Agent", "Mozilla/5.0"}, {"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}},
        {}};
    HttpExchange::Limits limits;
    limits.connectMs = m_timeouts.connectMs;
    limits.sendMs = m_timeouts.sendMs;
    limits.receiveMs = m_timeouts.receiveMs;
    // Nobody looks at the page: it is read to its end, or to MaxPingBytes, and dropped.
    limits.keepBytes = 0;
    limits.readBytes = MaxPingBytes;
    auto* ping = new HttpExchange(m_pingKeeper, request, limits, deadline, this);
    ++pagesAlive;
    connect(ping, &QObject::destroyed, [] { --pagesAlive; });
    m_pings.removeIf([](const QPointer<HttpExchange>& p) { return !p; });
    m_pings.append(ping);
    connect(ping, &HttpExchange::over, this, [this, ping, url, deadline, hops] {
        ping->deleteLater();
        // The site's redirects are followed as a browser follows them, but never from https
        // down to http.
        if (!HttpRequest::IsRedirect(ping->status()) || hops >= HttpRequest::MaxRedirects)
            return;
        QByteArray location;
        for (const auto& header : ping->headers()) {
            if (header.first.compare("Location", Qt::CaseInsensitive) == 0) {
                location = header.second;
                break;
            }
        }
        const std::optional<QUrl> next = HttpRequest::RedirectTarget(url, location);
        if (!next)
            return;
        startPing(*next, deadline, hops + 1);
    });
    ping->start();
}

void VersionGate::stopUsagePings()
{
    for (const QPointer<HttpExchange>& ping : std::exchange(m_pings, {}))
        delete ping.data();
}

QByteArray VersionGate::fetchVersionText()
{
    HttpRequest request(m_keeper);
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
