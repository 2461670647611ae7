#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

#include "net/HttpConnection.h"

class QUrl;

// Keeps the program's open connections between exchanges: at most one per scheme, host, port
// and route. A connection comes here opened early (the gateway's, while the version text
// loads) or after an answer that ended cleanly with keep-alive; an exchange takes it out, and
// it is closed when it has been idle for its idle time (IdleMs unless set), or the server
// closes it.
class ConnectionKeeper : public QObject {
    Q_OBJECT
public:
    static constexpr int IdleMs = 120000;

    explicit ConnectionKeeper(QObject* parent = nullptr);
    ~ConnectionKeeper() override;

    // For connections kept from now on.
    void setIdleMs(int ms) { m_idleMs = ms; }

    // Opens the connection for `url` now (TCP, any tunnel, and TLS for https), unless one is
    // kept already, within `connectMs`: one that is not ready by then is given up. Nothing is
    // sent on it.
    void preconnect(const QUrl& url, int connectMs = HttpConnection::DefaultConnectMs);
    // The connection kept for this route, opening or open, now the caller's; or nullptr.
    HttpConnection* take(const HttpRoute& route);
    // A connection that may carry another exchange; one kept before for its route is closed.
    void keep(HttpConnection* connection);
    int kept() const { return int(m_kept.size()); }
    // Closes every connection kept.
    void clear();

private:
    void watch(HttpConnection* connection);
    void drop(const QString& key);

    struct Kept {
        HttpConnection* connection = nullptr;
        QTimer* idle = nullptr;
    };
    QHash<QString, Kept> m_kept;
    int m_idleMs = IdleMs;
};
