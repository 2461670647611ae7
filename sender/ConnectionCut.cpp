#include "ConnectionCut.h"

#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>

#ifdef Q_OS_LINUX
#include <arpa/inet.h>
#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

bool isListed(const QHostAddress& peer, const QList<QHostAddress>& addresses)
{
    for (const QHostAddress& address : addresses) {
        if (peer.isEqual(address, QHostAddress::ConvertV4MappedToIPv4))
            return true;
    }
    return false;
}

} // namespace

int ShutDownConnectionsTo(const QList<QHostAddress>& addresses, quint16 port)
{
    int found = 0;
#ifdef Q_OS_LINUX
    if (addresses.isEmpty() || port == 0)
        return 0;
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds)
        return 0;
    const int own = ::dirfd(fds);
    while (const dirent* entry = ::readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own)
            continue;
        struct stat st;
        if (::fstat(int(fd), &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        int type = 0;
        socklen_t typeLength = sizeof type;
        if (::getsockopt(int(fd), SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 ||
            type != SOCK_STREAM)
            continue;
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        if (::getpeername(int(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
            continue;
        if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6)
            continue;
        const QHostAddress address(reinterpret_cast<const sockaddr*>(&peer));
        quint16 peerPort = 0;
        if (peer.ss_family == AF_INET)
            peerPort = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
        else
            peerPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
        if (peerPort != port || !isListed(address, addresses))
            continue;
        if (::shutdown(int(fd), SHUT_RDWR) == 0)
            ++found;
    }
    ::closedir(fds);
#else
    Q_UNUSED(addresses)
    Q_UNUSED(port)
#endif
    return found;
}

void CutConnectionsFor(QNetworkAccessManager* manager, const QUrl& url)
{
    QString host = url.host();
    quint16 port = quint16(url.port(url.scheme() == u"https" ? 443 : 80));
    // The manager's own proxy, or the one the system names for this address.
    QNetworkProxy proxy = manager->proxy();
    if (proxy.type() == QNetworkProxy::DefaultProxy)
        proxy = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url)).value(0);
    if (proxy.type() == QNetworkProxy::HttpProxy || proxy.type() == QNetworkProxy::Socks5Proxy) {
        host = proxy.hostName();
        port = proxy.port();
    }
    const QHostAddress literal(host);
    if (!literal.isNull()) {
        ShutDownConnectionsTo({literal}, port);
        return;
    }
    QHostInfo::lookupHost(host, manager, [port](const QHostInfo& info) {
        ShutDownConnectionsTo(info.addresses(), port);
    });
}
