#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QUrl>
#include <optional>

// A proxy as the user set it: kind, where it listens, and the credentials of its URL.
struct ProxyServer {
    enum class Kind {
        None,     // straight to the server
        Http,     // http:// (or a bare host:port): plain http in absolute form, https by CONNECT
        Socks4,   // socks4://: an IPv4 address looked up here
        Socks5,   // socks5://, socks5h://, socks://: the host's name goes to the proxy
        Unusable, // set, but not as we can use it: every exchange fails, none goes around it
    };
    Kind kind = Kind::None;
    QString host; // as configured: a name, or an address without brackets
    quint16 port = 0;
    QString user;     // percent-decoded; for NTLM "DOMAIN\user" or "user@domain"
    QString password; // percent-decoded

    bool isProxy() const { return kind != Kind::None; }
    // Connections and sign-on state are shared only between the same proxy and user.
    QString key() const;
    friend bool operator==(const ProxyServer&, const ProxyServer&) = default;
};

namespace ProxySettings {

// The proxy for `url`: the environment as curl reads it, else the desktop's settings through
// libproxy. This machine (localhost, loopback addresses) always goes direct.
ProxyServer For(const QUrl& url);

// The environment's proxy for `url`, by curl's rules: http_proxy (then HTTP_PROXY) for http,
// https_proxy/HTTPS_PROXY for https, all_proxy/ALL_PROXY for both when the scheme's own is
// unset or empty; no_proxy/NO_PROXY exempts hosts. nullopt when the environment names no proxy
// for this scheme (the desktop's settings then decide); a direct route when no_proxy exempts
// the host.
std::optional<ProxyServer> FromEnvironment(const QUrl& url, const QProcessEnvironment& env);

// One setting as a user writes it: "http://user:pass@host:port", "host:port", "socks5h://host",
// ... A scheme or form we cannot use gives Kind::Unusable.
ProxyServer Parse(const QString& setting);

// Whether the no_proxy list `list` exempts `host`: "*", host suffixes with or without a leading
// dot, IP addresses and CIDR ranges; a port in an entry is ignored.
bool NoProxyMatches(const QString& list, const QString& host);

} // namespace ProxySettings
