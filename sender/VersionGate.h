#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include "HttpRequest.h"

class QNetworkAccessManager;
class QNetworkReply;

// Asks the home site whether this version may still send. Each check first loads the usage
// page in the background (nobody waits for it or looks at it), then fetches the version text
// and looks for this version in its first 100 bytes.
class VersionGate : public QObject {
    Q_OBJECT
public:
    // homeSite like "https://host" or "http://host:port", without a trailing slash. The version
    // text goes through `manager` (the program's one), or through one of the gate's own; the
    // usage page always through one of the gate's own, so that nothing it does holds up a send.
    explicit VersionGate(const QString& homeSite, QNetworkAccessManager* manager = nullptr,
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
    static void giveUp(QNetworkReply* reply);
    QByteArray fetchVersionText();

    QString m_homeSite;
    HttpRequest::Timeouts m_timeouts;
    QNetworkAccessManager* m_manager;
    QNetworkAccessManager* m_pingManager = nullptr;
    QList<QPointer<QNetworkReply>> m_pings;
};
