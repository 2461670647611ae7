/*
 * Keeps count of the bytes that this process's client TCP connections receive and shuts down one
 * that takes in too many. arm() and linger() start a timer; each poll() lists the connections
 * anew, compares their kernel counts with the tables kept by inode, and cuts where a limit is
 * passed. disarm() and poll() both end in stopUnlessNeeded(), which stops the timer and empties
 * the tables once nobody is armed and any lingering is over. Outside Linux available() is false
 * and no watch starts.
 */
#include "ConnectionCut.h"

#include <QCoreApplication>
#include <QList>
#include <QPointer>
#include <algorithm>
#include <cstdio>

#ifdef Q_OS_LINUX
#include <arpa/inet.h>
#include <cstddef>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_LINUX
// In host byte order. The address must be IPv4 or IPv6: any other family would be read as IPv6.
quint16 portOf(const sockaddr_storage& address)
{
    return ntohs(address.ss_family == AF_INET
                     ? reinterpret_cast<const sockaddr_in*>(&address)->sin_port
                     : reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
}

// What TCP_INFO says a connection has received; nullopt-like -1 where the kernel cannot say.
qint64 bytesReceived(int fd)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    // An older kernel fills in a shorter structure and reports its length; without that check the
    // zeroed field would pass for a true count of 0.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length <
            socklen_t(offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received))
        return -1;
    return qint64(info.tcpi_bytes_received);
}

struct Socket {
    int fd;   // the number it had in the listing, for tests only
    int copy; // ours: every check and the shutdown go through it
    // The same through every copy of the descriptor, so it can key the counts from one poll to the
    // next.
    quint64 inode;
    sockaddr_storage peer;
    quint16 localPort;
};

// Calls `visit(socket)` for every TCP connection this process opened as a client: a connection
// a server of its own accepted (a test's) is left out, by its listening port. Each is seen
// through a private copy of its descriptor, taken before any check, so whatever is found and
// done concerns the socket checked even if its number is closed and reused meanwhile.
template <typename Visit> bool forEachTcpConnection(const QByteArray& folder, Visit visit)
{
    DIR* fds = ::opendir(folder.constData());
    if (!fds)
        return false;
    // Nothing is visited until the whole folder is read, because an accepted connection may be
    // listed before the listener that gives it away.
    QList<Socket> connected;
    QList<int> others;
    QList<quint16> listening;
    const int own = ::dirfd(fds);
    while (const dirent* entry = ::readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which are not numbers, and the descriptor this listing itself is
        // read through.
        if (end == entry->d_name || *end != '\0' || fd == own)
            continue;
        // Close-on-exec keeps a child process started meanwhile from inheriting the copy and
        // holding the connection open. Failure, for one closed since it was listed, just skips the
        // entry.
        const int copy = ::fcntl(int(fd), F_DUPFD_CLOEXEC, 0);
        if (copy < 0)
            continue;
        struct stat st;
        int type = 0;
        socklen_t typeLength = sizeof type;
        sockaddr_storage local{};
        socklen_t localLength = sizeof local;
        if (::fstat(copy, &st) != 0 || !S_ISSOCK(st.st_mode) ||
            ::getsockopt(copy, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 ||
            type != SOCK_STREAM ||
            ::getsockname(copy, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
            (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
            ::close(copy);
            continue;
        }
        int accepting = 0;
        socklen_t acceptingLength = sizeof accepting;
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        if (::getsockopt(copy, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &acceptingLength) == 0 &&
            accepting) {
            listening.append(portOf(local));
            others.append(copy);
        } else if (::getpeername(copy, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0) {
            connected.append({int(fd), copy, quint64(st.st_ino), peer, portOf(local)});
        } else {
            others.append(copy);
        }
    }
    ::closedir(fds);
    for (const Socket& socket : std::as_const(connected)) {
        // An accepted connection shares its listener's local port: with a listener on 8080, a
        // connection with local port 8080 is passed over and one with 45000 is visited.
        if (!listening.contains(socket.localPort))
            visit(socket);
        ::close(socket.copy);
    }
    for (int copy : std::as_const(others))
        ::close(copy);
    return true;
}
#endif

} // namespace

FloodGuard* FloodGuard::instance()
{
    // The guard is deleted with the application object, which nulls this pointer, so a later
    // application in the same process gets a new guard.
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

void FloodGuard::setDescriptorFolder(const QByteArray& path)
{
    m_descriptorFolder = path;
    // Back to "not probed yet", so the next available() tries the new folder.
    m_available = -1;
}

bool FloodGuard::available()
{
    // -1 means not probed, 0 no, 1 yes. Keeping the answer also keeps the message below from being
    // repeated at each call.
    if (m_available >= 0)
        return m_available == 1;
    bool ok = false;
#ifdef Q_OS_LINUX
    if (DIR* fds = ::opendir(m_descriptorFolder.constData())) {
        ::closedir(fds);
        // An unconnected socket will do: the question is only whether the kernel reports the
        // field, and a count of 0 is a yes.
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok = probe >= 0 && bytesReceived(probe) >= 0;
        if (probe >= 0)
            ::close(probe);
    }
#endif
    m_available = ok ? 1 : 0;
    if (!ok)
        std::fputs("Quillbox: список соединений процесса или TCP_INFO недоступны; объём ответа "
                   "сервера ограничен только временем ожидания (30 с тишины, 120 с на обмен).\n",
                   stderr);
    return ok;
}

void FloodGuard::start()
{
    // Bytes received before the watch are not held against a connection: its count now becomes its
    // zero point.
    m_start.clear();
    m_last.clear();
#ifdef Q_OS_LINUX
    forEachTcpConnection(m_descriptorFolder, [this](const Socket& socket) {
        const qint64 received = bytesReceived(socket.copy);
        if (received >= 0) {
            m_start.insert(socket.inode, quint64(received));
            m_last.insert(socket.inode, quint64(received));
        }
    });
#endif
    m_timer.start();
}

void FloodGuard::stopUnlessNeeded()
{
    if (m_armed > 0)
        return;
    // Lingering lasts while both deadlines lie ahead. Silence for QuietMs ends it early, and
    // MaxLingerMs ends it even if bytes keep trickling in.
    if (m_lingering && !m_quietSince.hasExpired() && !m_lingerEnd.hasExpired())
        return;
    m_lingering = false;
    m_timer.stop();
    m_start.clear();
    m_last.clear();
    m_givenUp.clear();
}

void FloodGuard::arm()
{
    // Counted even when the guard is unavailable, so that each disarm() has its match. A watch
    // already running keeps its zero points.
    ++m_armed;
    if (!available() || m_timer.isActive())
        return;
    start();
}

void FloodGuard::disarm()
{
    // A surplus disarm() is ignored; a negative count would swallow the next arm().
    if (m_armed > 0)
        --m_armed;
    stopUnlessNeeded();
}

void FloodGuard::linger()
{
    if (!available())
        return;
    // Only the first call sets the overall end, so repeated calls cannot put it off; the quiet
    // period below starts afresh each time.
    if (!m_lingering)
        m_lingerEnd.setRemainingTime(MaxLingerMs);
    m_lingering = true;
    m_quietSince.setRemainingTime(QuietMs);
    if (!m_timer.isActive())
        start();
#ifdef Q_OS_LINUX
    // Notes the count of every connection open now, from which the tighter allowance in poll()
    // runs. An earlier mark stays, so calling again grants no new allowance.
    forEachTcpConnection(m_descriptorFolder, [this](const Socket& socket) {
        const qint64 received = bytesReceived(socket.copy);
        if (received >= 0 && !m_givenUp.contains(socket.inode))
            m_givenUp.insert(socket.inode, quint64(received));
    });
#endif
}

void FloodGuard::poll()
{
#ifdef Q_OS_LINUX
    bool moved = false;
    forEachTcpConnection(m_descriptorFolder, [&](const Socket& socket) {
        const qint64 now = bytesReceived(socket.copy);
        if (now < 0)
            return;
        const quint64 received = quint64(now);
        if (m_last.value(socket.inode, 0) != received)
            moved = true;
        m_last.insert(socket.inode, received);
        // A connection opened since the watch began has all its bytes counted.
        const quint64 start = m_start.value(socket.inode, 0);
        const auto givenUp = m_givenUp.constFind(socket.inode);
        // The comparison comes first because the unsigned difference would wrap if the count were
        // below the start. With a limit of 1000 and a start of 200, 1200 bytes still pass and 1201
        // are cut.
        const bool flooding = received > start && received - start > m_floodBytes;
        const bool readForNobody =
            givenUp != m_givenUp.constEnd() && received > *givenUp &&
            received - *givenUp > std::min(m_floodBytes, GivenUpBytes);
        if (!flooding && !readForNobody)
            return;
        // The hook runs while the connection is still up. The shutdown then acts on the socket
        // itself, so it reaches the owner's descriptor too, though made through the copy.
        if (m_beforeCut)
            m_beforeCut(socket.fd);
        ::shutdown(socket.copy, SHUT_RDWR);
        // Moves the zero point up and drops the mark, so the next poll does not cut and report the
        // same bytes again.
        m_start.insert(socket.inode, received);
        m_givenUp.remove(socket.inode);
        emit connectionCut(QHostAddress(reinterpret_cast<const sockaddr*>(&socket.peer)),
                           portOf(socket.peer));
    });
    // Traffic renews the quiet period only, never the overall end.
    if (moved && m_lingering)
        m_quietSince.setRemainingTime(QuietMs);
#endif
    // With nobody armed, this is where a lingering watch comes to its end.
    stopUnlessNeeded();
}
