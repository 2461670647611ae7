#include "Preconnect.h"

#include "GatewayRequest.h"
#include "HttpRequest.h"
#include "NumberPlan.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>

Preconnect::Preconnect(QNetworkAccessManager* manager, const std::array<QString, 6>& gatewayHosts,
                       QObject* parent)
    : QObject(parent), m_manager(manager), m_gatewayHosts(gatewayHosts)
{
    // The manager keeps the reply of a pre-connection until it goes itself; the connection
    // stays in its pool without it.
    connect(m_manager, &QNetworkAccessManager::finished, this, [](QNetworkReply* reply) {
        if (reply->url().scheme().startsWith(u"preconnect-"))
            reply->deleteLater();
    });
}

void Preconnect::open(qint32 NumberHead, qint32 NumberTail)
{
    const int code = DetectOperator(NumberHead, NumberTail);
    if (code < 1 || code > int(m_gatewayHosts.size()))
        return;
    const QUrl url(GatewayRoot(m_gatewayHosts[code - 1]));
    if (!url.isValid() || url.host().isEmpty() || HttpRequest::IsReservedInvalidName(url.host()))
        return;
    if (url.scheme() == u"https") {
        // With the default TLS configuration, which offers no protocol in its handshake, as
        // the form's own connections: pooled with the form, which speaks HTTP/1.1 only (see
        // HttpRequest), and met by a server as the form's own connection would be.
        m_manager->connectToHostEncrypted(url.host(), quint16(url.port(443)));
    } else if (url.scheme() == u"http") {
        m_manager->connectToHost(url.host(), quint16(url.port(80)));
    }
}
