// A stand-in until the real reading of the settings lands: the environment only, by curl's
// names, and the schemes the transport speaks.
#include "net/ProxySettings.h"

#include <QHostAddress>

QString ProxyServer::key() const
{
    return QStringLiteral("%1|%2|%3|%4").arg(int(kind)).arg(host).arg(port).arg(user);
}

namespace ProxySettings {

ProxyServer For(const QUrl& url)
{
    const QHostAddress literal(url.host());
    if (url.host().compare(u"localhost", Qt::CaseInsensitive) == 0 || literal.isLoopback())
        return {};
    return FromEnvironment(url, QProcessEnvironment::systemEnvironment()).value_or(ProxyServer{});
}

std::optional<ProxyServer> FromEnvironment(const QUrl& url, const QProcessEnvironment& env)
{
    const auto first = [&env](std::initializer_list<const char*> names) {
        for (const char* name : names) {
            const QString value = env.value(QLatin1String(name));
            if (!value.isEmpty())
                return value;
        }
        return QString();
    };
    QString setting = url.scheme() == u"https" ? first({"https_proxy", "HTTPS_PROXY"})
                                               : first({"http_proxy", "HTTP_PROXY"});
    if (setting.isEmpty())
        setting = first({"all_proxy", "ALL_PROXY"});
    if (setting.isEmpty())
        return std::nullopt;
    if (NoProxyMatches(first({"no_proxy", "NO_PROXY"}), url.host()))
        return ProxyServer{};
    return Parse(setting);
}

ProxyServer Parse(const QString& setting)
{
    ProxyServer proxy;
    const QUrl url(setting.contains(u"://") ? setting : QStringLiteral("http://") + setting);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty()) {
        proxy.kind = ProxyServer::Kind::Unusable;
        return proxy;
    }
    if (scheme == u"http")
        proxy.kind = ProxyServer::Kind::Http;
    else if (scheme == u"socks4")
        proxy.kind = ProxyServer::Kind::Socks4;
    else if (scheme == u"socks5" || scheme == u"socks5h" || scheme == u"socks")
        proxy.kind = ProxyServer::Kind::Socks5;
    else
        proxy.kind = ProxyServer::Kind::Unusable;
    proxy.host = url.host();
    proxy.port = quint16(url.port(1080));
    proxy.user = url.userName(QUrl::FullyDecoded);
    proxy.password = url.password(QUrl::FullyDecoded);
    return proxy;
}

bool NoProxyMatches(const QString& list, const QString& host)
{
    for (QString entry : list.split(u',', Qt::SkipEmptyParts)) {
        entry = entry.trimmed();
        if (entry == u"*")
            return true;
        if (entry.startsWith(u'.'))
            entry.remove(0, 1);
        if (host.compare(entry, Qt::CaseInsensitive) == 0 ||
            host.endsWith(u'.' + entry, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

} // namespace ProxySettings
