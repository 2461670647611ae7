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
// and looks for this version in its first 100 bytes.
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
    // Ends the usage pings still loading, so nothing is received once the send is over.
    void stopUsagePings();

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
