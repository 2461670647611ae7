/*
 * Holds at most one connection per route key, each with a one-shot idle timer. Connections enter
 * through watch(), from preconnect() or keep(), and leave through take(), which hands over
 * ownership, or drop(), which deletes them.
 */
#include "net/ConnectionKeeper.h"

#include <QUrl>

ConnectionKeeper::ConnectionKeeper(QObject* parent) : QObject(parent) {}

ConnectionKeeper::~ConnectionKeeper()
{
    clear();
}

void ConnectionKeeper::clear()
{
    // keys() returns a copy, so drop() may erase entries during the loop.
    for (const QString& key : m_kept.keys())
        drop(key);
}

void ConnectionKeeper::preconnect(const QUrl& url, int connectMs)
{
    const HttpRoute route = HttpRoute::For(url);
    if (m_kept.contains(route.key()))
        return;
    auto* connection = new HttpConnection(route, this);
    // Watched before open(), so that an early failure already reaches drop().
    watch(connection);
    connection->setConnectMs(connectMs);
    connection->open();
}

HttpConnection* ConnectionKeeper::take(const HttpRoute& route)
{
    const auto it = m_kept.find(route.key());
    if (it == m_kept.end())
        return nullptr;
    HttpConnection* connection = it->connection;
    // Left running, the timer would later drop whatever the key holds then.
    delete it->idle;
    m_kept.erase(it);
    connection->disconnect(this);
    connection->setParent(nullptr);
    return connection;
}

void ConnectionKeeper::keep(HttpConnection* connection)
{
    connection->setParent(this);
    watch(connection);
}

void ConnectionKeeper::watch(HttpConnection* connection)
{
    const QString key = connection->route().key();
    // Replacing the entry alone would leave the older timer and signals able to drop the newcomer.
    drop(key);
    Kept kept{connection, new QTimer(this)};
    kept.idle->setSingleShot(true);
    kept.idle->start(m_idleMs);
    connect(kept.idle, &QTimer::timeout, this, [this, key] { drop(key); });
    // Closed by the server, failed while opening, or sending what nobody asked for: of no use.
    connect(connection, &HttpConnection::ended, this, [this, key] { drop(key); });
    connect(connection, &HttpConnection::readyRead, this, [this, key, connection] {
        if (connection->isReady())
            drop(key);
    });
    m_kept.insert(key, kept);
}

void ConnectionKeeper::drop(const QString& key)
{
    const auto it = m_kept.find(key);
    if (it == m_kept.end())
        return;
    // Copied because erase() invalidates the iterator; with the entry gone, a repeated drop() does
    // nothing.
    const Kept kept = *it;
    m_kept.erase(it);
    kept.idle->deleteLater();
    kept.connection->disconnect(this);
    // Often called from the socket's own signal.
    kept.connection->deleteLater();
}
