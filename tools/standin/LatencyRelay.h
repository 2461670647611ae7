#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>

class QTcpServer;

// A TCP relay on 127.0.0.1 in front of a local server that makes the server look distant:
// every byte waits latencyMs on its way in each direction, and nothing a client sends goes
// out before 2 x latencyMs after it connected, the round trip a real handshake costs. TLS
// passes through untouched, so its handshake pays the delays as it would on a real link.
class LatencyRelay : public QObject {
    Q_OBJECT
public:
    LatencyRelay(quint16 targetPort, int latencyMs, QObject* parent = nullptr);
    ~LatencyRelay() override;

    // Listens on 127.0.0.1 only; port 0 takes a free one.
    bool listen(quint16 port = 0);
    quint16 port() const;
    QString errorString() const;

signals:
    // A client connected (the count of connections so far, this one included).
    void connectionAccepted(int count);

private:
    void onNewConnection();

    QTcpServer* m_server;
    quint16 m_targetPort;
    int m_latencyMs;
    int m_accepted = 0;
    QElapsedTimer m_clock;
};
