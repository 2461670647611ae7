#include "Preconnect.h"

#include "GatewayRequest.h"
#include "HttpRequest.h"
#include "NumberPlan.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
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
        // The form's request may speak HTTP/2; a connection opened without offering it is
        // pooled apart and the form would not find it.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setAllowedNextProtocols(
            {QSslConfiguration::ALPNProtocolHTTP2, QSslConfiguration::NextProtocolHttp1_1});
        m_manager->connectToHostEncrypted(url.host(), quint16(url.port(443)), tls);
    } else if (url.scheme() == u"http") {
        m_manager->connectToHost(url.host(), quint16(url.port(80)));
    }
}
