#include "net/ProxySettings.h"

// Kind, host, port and user; never the password. The user comes last, after fields that hold no
// space, so two different proxies or users never share a key.
QString ProxyServer::key() const
{
    return QStringLiteral("%1 %2 %3 %4").arg(int(kind)).arg(host.toLower()).arg(port).arg(user);
}
