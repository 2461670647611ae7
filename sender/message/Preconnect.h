#pragma once

#include <QObject>
#include <QString>
#include <array>

class ConnectionKeeper;

// Opens the connection to the gateway a number selects while the version text loads, the TLS
// handshake included where the gateway is https, so that the form, posted once the version
// check has passed, finds it ready in the keeper. Nothing is sent on it before.
class Preconnect : public QObject {
    Q_OBJECT
public:
    Preconnect(ConnectionKeeper* keeper, const std::array<QString, 6>& gatewayHosts,
               QObject* parent = nullptr);

    // The send's connect time, which bounds the early connection as any other.
    void setConnectMs(int ms) { m_connectMs = ms; }
    // Nothing happens for a number no gateway serves, or a host that never resolves.
    void open(qint32 NumberHead, qint32 NumberTail);

private:
    ConnectionKeeper* m_keeper;
    std::array<QString, 6> m_gatewayHosts;
    int m_connectMs = 60000;
};
