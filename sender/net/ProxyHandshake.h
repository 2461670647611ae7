#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QByteArrayView>
#include <utility>

// A proxy's handshake (CONNECT, SOCKS) as bytes: what to write on the connection to the proxy,
// and what the proxy's answer makes of it. It takes the proxy's bytes only as far as they are
// the handshake's: what follows belongs to the tunnel and stays where it is. The connection
// feeds it what the socket holds and writes what it gives; it never touches a socket itself.
class ProxyHandshake {
public:
    enum class Outcome {
        Pending,   // write takeOutput(), feed what comes
        Open,      // the tunnel is open
        Reconnect, // start() again, on a new connection to the same proxy
        Failed,    // error() says why
    };

    virtual ~ProxyHandshake() = default;

    // On a connection to the proxy just made: the first message goes to takeOutput().
    virtual void start() = 0;
    // The proxy's bytes, from the first not yet taken: how many of them it took (none while a
    // message is not yet whole, when it waits for more).
    virtual qsizetype feed(QByteArrayView bytes) = 0;
    // The proxy closed the connection.
    virtual void feedEnd() = 0;

    QByteArray takeOutput() { return std::exchange(m_output, {}); }
    Outcome outcome() const { return m_outcome; }
    // Why it failed, as the socket's error a proxy of Qt's would give: refused, time-out, not
    // the proxy's protocol, a name not found, or the proxy's own 407 that stands.
    QAbstractSocket::SocketError error() const { return m_error; }

protected:
    void fail(QAbstractSocket::SocketError error)
    {
        m_outcome = Outcome::Failed;
        m_error = error;
    }

    QByteArray m_output;
    Outcome m_outcome = Outcome::Pending;
    QAbstractSocket::SocketError m_error = QAbstractSocket::UnknownSocketError;
};
