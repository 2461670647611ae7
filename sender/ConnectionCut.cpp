#include "ConnectionCut.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QPointer>

#ifdef Q_OS_LINUX
#include <arpa/inet.h>
#include <cstddef>
#include <cstdlib>
#include <dirent.h>
#include <linux/tcp.h>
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

#ifdef Q_OS_LINUX
quint16 portOf(const sockaddr_storage& address)
{
    return ntohs(address.ss_family == AF_INET
                     ? reinterpret_cast<const sockaddr_in*>(&address)->sin_port
                     : reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
}

// Calls `visit(fd, inode, peer)` for every TCP connection this process opened as a client: a
// connection a server of its own accepted (a test's) is left out, by its listening port.
template <typename Visit> void forEachTcpConnection(Visit visit)
{
    struct Socket {
        int fd;
        quint64 inode;
        sockaddr_storage peer;
        quint16 localPort;
    };
    QList<Socket> connected;
    QList<quint16> listening;
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds)
        return;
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
        sockaddr_storage local{};
        socklen_t localLength = sizeof local;
        if (::getsockname(int(fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
            (local.ss_family != AF_INET && local.ss_family != AF_INET6))
            continue;
        int accepting = 0;
        socklen_t acceptingLength = sizeof accepting;
        if (::getsockopt(int(fd), SOL_SOCKET, SO_ACCEPTCONN, &accepting, &acceptingLength) == 0 &&
            accepting) {
            listening.append(portOf(local));
            continue;
        }
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        if (::getpeername(int(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
            continue;
        connected.append({int(fd), quint64(st.st_ino), peer, portOf(local)});
    }
    for (const Socket& socket : std::as_const(connected)) {
        if (!listening.contains(socket.localPort))
            visit(socket.fd, socket.inode, socket.peer);
    }
    ::closedir(fds);
}

quint64 bytesReceived(int fd)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length <
            socklen_t(offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received))
        return 0;
    return info.tcpi_bytes_received;
}
#endif

} // namespace

int ShutDownConnectionsTo(const QList<QHostAddress>& addresses, quint16 port)
{
    int found = 0;
#ifdef Q_OS_LINUX
    if (addresses.isEmpty() || port == 0)
        return 0;
    forEachTcpConnection([&](int fd, quint64, const sockaddr_storage& peer) {
        const QHostAddress address(reinterpret_cast<const sockaddr*>(&peer));
        if (portOf(peer) == port && isListed(address, addresses) && ::shutdown(fd, SHUT_RDWR) == 0)
            ++found;
    });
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

FloodGuard* FloodGuard::instance()
{
    static QPointer<FloodGuard> guard;
    if (!guard)
        guard = new FloodGuard(QCoreApplication::instance());
    return guard;
}

FloodGuard::FloodGuard(QObject* parent) : QObject(parent)
{
    m_timer.setInterval(PollMs);
    connect(&m_timer, &QTimer::timeout, this, &FloodGuard::poll);
}

void FloodGuard::arm()
{
    if (m_armed++ > 0)
        return;
    m_start.clear();
#ifdef Q_OS_LINUX
    forEachTcpConnection([this](int fd, quint64 inode, const sockaddr_storage&) {
        m_start.insert(inode, bytesReceived(fd));
    });
#endif
    m_timer.start();
}

void FloodGuard::disarm()
{
    if (m_armed == 0 || --m_armed > 0)
        return;
    m_timer.stop();
    m_start.clear();
}

void FloodGuard::poll()
{
#ifdef Q_OS_LINUX
    bool cut = false;
    forEachTcpConnection([&](int fd, quint64 inode, const sockaddr_storage&) {
        const quint64 received = bytesReceived(fd);
        // A connection opened since the watch began has all its bytes counted.
        const quint64 start = m_start.value(inode, 0);
        if (received > start && received - start > m_floodBytes) {
            ::shutdown(fd, SHUT_RDWR);
            m_start.insert(inode, received);
            cut = true;
        }
    });
    if (cut)
        emit connectionCut();
#endif
}
