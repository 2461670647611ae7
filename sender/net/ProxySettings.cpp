#include "net/ProxySettings.h"

#include <QHostAddress>
#include <QNetworkProxyFactory>
#include <QRegularExpression>
#include <QStringList>
#include <utility>

namespace {

QString kindName(ProxyServer::Kind kind)
{
    switch (kind) {
    case ProxyServer::Kind::None:
        return QStringLiteral("direct");
    case ProxyServer::Kind::Http:
        return QStringLiteral("http");
    case ProxyServer::Kind::Socks4:
        return QStringLiteral("socks4");
    case ProxyServer::Kind::Socks5:
        return QStringLiteral("socks5");
    case ProxyServer::Kind::Unusable:
        break;
    }
    return QStringLiteral("unusable");
}

ProxyServer unusable()
{
    ProxyServer proxy;
    proxy.kind = ProxyServer::Kind::Unusable;
    return proxy;
}

// A name compares without its case and without the dot that may close it.
QString canonicalName(QString name)
{
    if (name.endsWith(u'.'))
        name.chop(1);
    return name.toLower();
}

// An address written in a host or a no_proxy entry, brackets or not.
QHostAddress addressIn(QString text)
{
    if (text.startsWith(u'[') && text.endsWith(u']'))
        text = text.mid(1, text.size() - 2);
    // QHostAddress takes "1.2.3" and the like as IPv4; only the dotted quad is an address here.
    static const QRegularExpression dottedQuad(QStringLiteral("^\\d+\\.\\d+\\.\\d+\\.\\d+$"));
    const QHostAddress address(text);
    if (address.protocol() == QAbstractSocket::IPv4Protocol && !dottedQuad.match(text).hasMatch())
        return {};
    return address;
}

// One entry of no_proxy without its port: "[::1]:80" -> "::1", "host:80" -> "host"; an IPv6
// address without brackets has more than one colon and no port.
QString withoutPort(const QString& entry)
{
    if (entry.startsWith(u'[')) {
        const qsizetype close = entry.indexOf(u']');
        if (close < 0)
            return entry;
        const qsizetype slash = entry.indexOf(u'/', close);
        return entry.mid(1, close - 1) + (slash < 0 ? QString() : entry.mid(slash));
    }
    if (entry.count(u':') == 1) {
        const qsizetype colon = entry.indexOf(u':');
        const qsizetype slash = entry.indexOf(u'/', colon);
        return entry.left(colon) + (slash < 0 ? QString() : entry.mid(slash));
    }
    return entry;
}

bool entryMatches(const QString& rawEntry, const QString& name, const QHostAddress& address)
{
    const QString entry = withoutPort(rawEntry);
    if (entry.isEmpty())
        return false;
    // An address, or a range of them, matches only a host written as an address.
    if (const qsizetype slash = entry.indexOf(u'/'); slash >= 0) {
        if (address.isNull() || addressIn(entry.left(slash)).isNull())
            return false;
        const auto subnet = QHostAddress::parseSubnet(entry);
        return subnet.second >= 0 && address.isInSubnet(subnet);
    }
    if (const QHostAddress listed = addressIn(entry); !listed.isNull())
        return !address.isNull() && listed.isEqual(address);
    if (!address.isNull())
        return false;
    QString suffix = canonicalName(entry);
    if (suffix.startsWith(u'.'))
        suffix.remove(0, 1);
    if (suffix.isEmpty())
        return false;
    return name == suffix || name.endsWith(u'.' + suffix);
}

// The first variable of `names` that the environment sets to something.
QString firstSet(const QProcessEnvironment& env, std::initializer_list<QString> names)
{
    for (const QString& name : names) {
        const QString value = env.value(name).trimmed();
        if (!value.isEmpty())
            return value;
    }
    return {};
}

bool isThisMachine(const QString& host)
{
    if (canonicalName(host) == u"localhost")
        return true;
    return addressIn(host).isLoopback();
}

ProxyServer fromDesktop(const QUrl& url)
{
    const QList<QNetworkProxy> proxies =
        QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(url));
    if (proxies.isEmpty())
        return {};
    const QNetworkProxy& first = proxies.first();
    ProxyServer proxy;
    switch (first.type()) {
    case QNetworkProxy::NoProxy:
        return proxy;
    case QNetworkProxy::HttpProxy:
        proxy.kind = ProxyServer::Kind::Http;
        break;
    case QNetworkProxy::Socks5Proxy:
        proxy.kind = ProxyServer::Kind::Socks5;
        break;
    default:
        // A caching-only or FTP proxy, or whatever a plug-in names that we cannot speak.
        return unusable();
    }
    proxy.host = first.hostName();
    proxy.port = first.port();
    proxy.user = first.user();
    proxy.password = first.password();
    if (proxy.host.isEmpty() || proxy.port == 0)
        return unusable();
    return proxy;
}

} // namespace

QString ProxyServer::key() const
{
    // The user percent-encoded and the host in brackets, so no two proxies share a key.
    return kindName(kind) + QStringLiteral("://") +
           QString::fromLatin1(QUrl::toPercentEncoding(user)) + QStringLiteral("@[") + host +
           QStringLiteral("]:") + QString::number(port);
}

namespace ProxySettings {

ProxyServer For(const QUrl& url)
{
    // This machine is never reached through a proxy, as browsers and Qt's own stack have it.
    if (isThisMachine(url.host()))
        return {};
    if (auto proxy = FromEnvironment(url, QProcessEnvironment::systemEnvironment()))
        return *std::move(proxy);
    return fromDesktop(url);
}

std::optional<ProxyServer> FromEnvironment(const QUrl& url, const QProcessEnvironment& env)
{
    if (NoProxyMatches(firstSet(env, {QStringLiteral("no_proxy"), QStringLiteral("NO_PROXY")}),
                       url.host()))
        return ProxyServer{};
    const QString scheme = url.scheme().toLower();
    QString setting = firstSet(env, {scheme + QStringLiteral("_proxy")});
    // curl leaves HTTP_PROXY alone where a CGI server might have set it from a request's
    // "Proxy:" header; no server starts us, so it counts, after http_proxy.
    if (setting.isEmpty())
        setting = firstSet(env, {scheme.toUpper() + QStringLiteral("_PROXY")});
    if (setting.isEmpty())
        setting = firstSet(env, {QStringLiteral("all_proxy"), QStringLiteral("ALL_PROXY")});
    if (setting.isEmpty())
        return std::nullopt;
    return Parse(setting);
}

ProxyServer Parse(const QString& rawSetting)
{
    QString setting = rawSetting.trimmed();
    if (setting.isEmpty())
        return unusable();
    // Without a scheme it is an HTTP proxy's "host:port", as curl takes it.
    if (!setting.contains(QStringLiteral("://")))
        setting.prepend(QStringLiteral("http://"));
    const QUrl url(setting, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return unusable();

    ProxyServer proxy;
    const QString scheme = url.scheme().toLower();
    if (scheme == u"http")
        proxy.kind = ProxyServer::Kind::Http;
    else if (scheme == u"socks4")
        proxy.kind = ProxyServer::Kind::Socks4;
    else if (scheme == u"socks5" || scheme == u"socks5h" || scheme == u"socks")
        proxy.kind = ProxyServer::Kind::Socks5;
    else
        // https:// (TLS to the proxy), socks4a:// and anything unknown: we do not speak them.
        return unusable();
    const int port = url.port(1080);
    if (port <= 0 || port > 65535)
        return unusable();
    proxy.host = url.host();
    proxy.port = quint16(port);
    proxy.user = url.userName(QUrl::FullyDecoded);
    proxy.password = url.password(QUrl::FullyDecoded);
    return proxy;
}

bool NoProxyMatches(const QString& list, const QString& host)
{
    const QString trimmed = list.trimmed();
    if (trimmed.isEmpty() || host.isEmpty())
        return false;
    if (trimmed == u"*")
        return true;
    const QString name = canonicalName(host);
    const QHostAddress address = addressIn(host);
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    const QStringList entries = trimmed.split(separators, Qt::SkipEmptyParts);
    for (const QString& entry : entries) {
        if (entryMatches(entry, name, address))
            return true;
    }
    return false;
}

} // namespace ProxySettings
