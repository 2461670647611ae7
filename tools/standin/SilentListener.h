#pragma once

#include <QHostAddress>
#include <QList>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// A loopback address and port where a connection is never made, as at an address whose network
// is broken: a listener nobody accepts from, its accept queue (backlog 0) filled by clients of
// its own, so that the kernel drops every further SYN and a connect there just hangs.
class SilentListener {
public:
    // On `address` (127.0.0.1 or ::1), port `port`.
    SilentListener(const QHostAddress& address, quint16 port)
    {
        const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
        sockaddr_storage where{};
        socklen_t length = 0;
        if (v6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&where);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            const Q_IPV6ADDR bytes = address.toIPv6Address();
            memcpy(&in6->sin6_addr, bytes.c, sizeof bytes.c);
            length = sizeof(sockaddr_in6);
        } else {
            auto* in4 = reinterpret_cast<sockaddr_in*>(&where);
            in4->sin_family = AF_INET;
            in4->sin_port = htons(port);
            in4->sin_addr.s_addr = htonl(address.toIPv4Address());
            length = sizeof(sockaddr_in);
        }
        if (!address.isLoopback())
            return;
        m_listener = ::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_listener < 0)
            return;
        const int on = 1;
        if (v6)
            ::setsockopt(m_listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&where), length) != 0 ||
            ::listen(m_listener, 0) != 0)
            return;
        // Two clients take whatever room the queue has; a third must then get no answer.
        for (int i = 0; i < 2; ++i)
            m_fillers.append(connectWithoutWaiting(where, length));
        ::usleep(50 * 1000);
        const int probe = connectWithoutWaiting(where, length);
        m_fillers.append(probe);
        pollfd seen{probe, POLLOUT, 0};
        m_silent = probe >= 0 && ::poll(&seen, 1, 300) == 0;
    }
    ~SilentListener()
    {
        for (int fd : std::as_const(m_fillers))
            if (fd >= 0)
                ::close(fd);
        if (m_listener >= 0)
            ::close(m_listener);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    // A connect there was seen to hang for 300 ms.
    bool isSilent() const { return m_silent; }

private:
    static int connectWithoutWaiting(const sockaddr_storage& where, socklen_t length)
    {
        const int fd = ::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return -1;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&where), length) != 0 &&
            errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    int m_listener = -1;
    QList<int> m_fillers;
    bool m_silent = false;
};
