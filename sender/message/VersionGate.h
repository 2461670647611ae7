#pragma once

#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include "net/HttpRequest.h"

class ConnectionKeeper;
class HttpExchange;

// Asks the home site whether this version may still send. Each check first loads the usage
// page in the background (nobody waits for it or looks at it), then fetches the version text
// and looks for this version in its first 100 bytes. The page loads to its own end, as a
// browser's page does, within its own bound: only the next check's page or the window's close
// ends it sooner.
class VersionGate : public QObject {
    Q_OBJECT
public:
    // homeSite like "https://host" or "http://host:port", without a trailing slash. The version
    // text's connection is kept by `keeper` (the program's one), or by one of the gate's own;
    // the usage page's always by one of the gate's own, so that it never takes the connection
    // the version text would reuse.
    explicit VersionGate(const QString& homeSite, ConnectionKeeper* keeper = nullptr,
                         QObject* parent = nullptr);
    ~VersionGate() override;

    void setTimeouts(const HttpRequest::Timeouts& t);

    // True when the version text names this version. Never throws: a text that cannot be
    // had refuses the send like one that names another version.
    bool CheckVersion();
    // Ends the usage pages still loading, without waiting: the window closes.
    void stopUsagePings();

    // Usage pages of the process still loading, or over and not yet deleted; they are counted
    // apart from the form and the version text, which are over with their send.
    static int UsagePagesAlive();

private:
    void pingUsagePage();
    void startPing(const QUrl& url, QDeadlineTimer deadline, int hops);
    QByteArray fetchVersionText();

    QString m_homeSite;
    HttpRequest::Timeouts m_timeouts;
    ConnectionKeeper* m_keeper;
    ConnectionKeeper* m_pingKeeper;
    QList<QPointer<HttpExchange>> m_pings;
};
