/*
 * Turns a number into its operator code, the code into a gateway URL, and has the keeper open that
 * connection; unusable input ends quietly.
 */
#include "message/Preconnect.h"

#include "message/GatewayRequest.h"
#include "message/NumberPlan.h"
#include "net/ConnectionKeeper.h"
#include "net/HttpRequest.h"

#include <QUrl>

Preconnect::Preconnect(ConnectionKeeper* keeper, const std::array<QString, 6>& gatewayHosts,
                       QObject* parent)
    : QObject(parent), m_keeper(keeper), m_gatewayHosts(gatewayHosts)
{
}

void Preconnect::open(qint32 NumberHead, qint32 NumberTail)
{
    const int code = DetectOperator(NumberHead, NumberTail);
    if (code < 1 || code > int(m_gatewayHosts.size()))
        return;
    // Codes count from 1, the array from 0: head 927100 gives code 2, hence element 1.
    const QUrl url(GatewayRoot(m_gatewayHosts[code - 1]));
    if (!url.isValid() || url.host().isEmpty() || HttpRequest::IsReservedInvalidName(url.host()))
        return;
    if (url.scheme() == u"https" || url.scheme() == u"http")
        m_keeper->preconnect(url, m_connectMs);
}
