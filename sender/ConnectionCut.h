#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTimer>
#include <QUrl>

class QNetworkAccessManager;

// Qt 6.4's network thread reads a response's status line and head one byte per read(2), and
// goes back to its event loop only once the socket runs dry. A server that sends a head without
// end keeps it from ever running dry, so the thread never sees the abort posted to it: the
// connection, and the head it keeps reading, live on after the exchange was given up, and grow
// for as long as the server goes on. Shutting the socket down from here ends that read at once;
// Qt then finds the connection closed and lets the exchange go.

// Shuts down, both ways, every TCP connection of this process to `port` on one of `addresses`.
// Returns how many there were.
int ShutDownConnectionsTo(const QList<QHostAddress>& addresses, quint16 port);

// Does that to the connections an exchange for `url` went out on: to the proxy the system names
// for it, or to the server itself. A name is looked up first (Qt has it cached), so the cut may
// come a moment later, while `manager` lives.
void CutConnectionsFor(QNetworkAccessManager* manager, const QUrl& url);

// Qt keeps whatever an unfinished head holds, and over TLS reads it as fast as it comes (tens
// of megabytes a second here), showing the program nothing until the head is complete. While
// any exchange is under way, this watches what each TCP connection of the process receives;
// one that takes in more than FloodBytes meanwhile is more than any answer here may hold (a
// version text, a usage page of at most 1 MiB, a gateway's status), and is shut down. Qt then
// reports the connection closed to whichever exchange it carried.
class FloodGuard : public QObject {
    Q_OBJECT
public:
    static constexpr quint64 FloodBytes = 2 * 1024 * 1024;
    static constexpr int PollMs = 50;

    static FloodGuard* instance();

    // For tests of what happens without the guard: 0 puts FloodBytes back.
    void setFloodBytes(quint64 bytes) { m_floodBytes = bytes ? bytes : FloodBytes; }

    // Counted: the watch runs from the first arm to the last disarm. What each connection has
    // received so far is where it starts from.
    void arm();
    void disarm();

signals:
    // A connection was shut down for taking in too much.
    void connectionCut();

private:
    explicit FloodGuard(QObject* parent);
    void poll();

    QTimer m_timer;
    int m_armed = 0;
    quint64 m_floodBytes = FloodBytes;
    QHash<quint64, quint64> m_start; // socket inode -> bytes received when the watch began
};
