#include "LatencyRelay.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <deque>

namespace {

// One direction of a relayed connection: bytes wait in order until their time comes, and the
// far side is closed once everything sent before the close has gone out.
class DelayedPipe : public QObject {
public:
    DelayedPipe(QTcpSocket* to, const QElapsedTimer& clock, QObject* parent)
        : QObject(parent), m_to(to), m_clock(clock)
    {
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, &DelayedPipe::flush);
    }

    void push(qint64 due, QByteArray bytes)
    {
        m_queue.push_back({due, std::move(bytes)});
        schedule();
    }
    // Closes the far side at `due`, after every byte queued before.
    void close(qint64 due) { push(due, {}); }
    // The far side can take bytes now (an upstream connection that has just been made).
    void flush()
    {
        if (!m_to || m_to->state() != QAbstractSocket::ConnectedState)
            return;
        const qint64 now = m_clock.elapsed();
        while (!m_queue.empty() && m_queue.front().due <= now) {
            Item item = std::move(m_queue.front());
            m_queue.pop_front();
            if (item.bytes.isEmpty()) {
                m_to->disconnectFromHost();
                m_queue.clear();
                return;
            }
            m_to->write(item.bytes);
        }
        schedule();
    }

private:
    struct Item {
        qint64 due;
        QByteArray bytes; // empty: the close
    };

    void schedule()
    {
        if (m_queue.empty())
            return;
        m_timer.start(int(std::max<qint64>(0, m_queue.front().due - m_clock.elapsed())));
    }

    QPointer<QTcpSocket> m_to;
    const QElapsedTimer& m_clock;
    std::deque<Item> m_queue;
    QTimer m_timer;
};

} // namespace

LatencyRelay::LatencyRelay(quint16 targetPort, int latencyMs, QObject* parent)
    : QObject(parent), m_server(new QTcpServer(this)), m_targetPort(targetPort),
      m_latencyMs(latencyMs)
{
    m_clock.start();
    connect(m_server, &QTcpServer::newConnection, this, &LatencyRelay::onNewConnection);
}

LatencyRelay::~LatencyRelay()
{
    // Sockets closed by their deletion must not queue bytes or start timers: this may run while
    // the application itself is being taken down.
    for (QTcpSocket* socket : m_server->findChildren<QTcpSocket*>())
        socket->disconnect();
}

bool LatencyRelay::listen(quint16 port)
{
    return m_server->listen(QHostAddress::LocalHost, port);
}

quint16 LatencyRelay::port() const
{
    return m_server->serverPort();
}

QString LatencyRelay::errorString() const
{
    return m_server->errorString();
}

void LatencyRelay::onNewConnection()
{
    while (QTcpSocket* client = m_server->nextPendingConnection()) {
        // Both sockets and both pipes live as long as the client's socket.
        auto* upstream = new QTcpSocket(client);
        auto* toServer = new DelayedPipe(upstream, m_clock, client);
        auto* toClient = new DelayedPipe(client, m_clock, client);
        const qint64 handshakeDone = m_clock.elapsed() + 2 * qint64(m_latencyMs);
        const qint64 latency = m_latencyMs;

        connect(upstream, &QTcpSocket::connected, toServer, &DelayedPipe::flush);
        connect(client, &QTcpSocket::readyRead, toServer,
                [this, client, toServer, handshakeDone, latency] {
                    toServer->push(std::max(m_clock.elapsed(), handshakeDone) + latency,
                                   client->readAll());
                });
        connect(upstream, &QTcpSocket::readyRead, toClient, [this, upstream, toClient, latency] {
            toClient->push(m_clock.elapsed() + latency, upstream->readAll());
        });
        connect(client, &QTcpSocket::disconnected, toServer,
                [this, toServer, handshakeDone, latency] {
                    toServer->close(std::max(m_clock.elapsed(), handshakeDone) + latency);
                });
        connect(upstream, &QTcpSocket::disconnected, toClient,
                [this, toClient, latency] { toClient->close(m_clock.elapsed() + latency); });
        // The server could not be reached: the client sees its connection closed.
        connect(upstream, &QTcpSocket::errorOccurred, client,
                [client, upstream](QAbstractSocket::SocketError) {
                    if (upstream->state() == QAbstractSocket::UnconnectedState)
                        client->disconnectFromHost();
                });
        // Gone on both sides: nothing is left to relay.
        auto done = [client, upstream] {
            if (client->state() == QAbstractSocket::UnconnectedState &&
                upstream->state() == QAbstractSocket::UnconnectedState)
                client->deleteLater();
        };
        connect(client, &QTcpSocket::disconnected, client, done);
        connect(upstream, &QTcpSocket::disconnected, client, done);
        connect(upstream, &QTcpSocket::errorOccurred, client, done);

        upstream->connectToHost(QHostAddress::LocalHost, m_targetPort);
        emit connectionAccepted(++m_accepted);
    }
}
