#pragma once

#include <QHostAddress>
#include <QList>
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
