/*
 * Copies the built-in configuration constants into a SenderSettings value, cutting each trailing
 * slash from the home site.
 */
#include "store/SenderSettings.h"

#include "QuillboxConfig.h"

SenderSettings SenderSettings::builtIn()
{
    SenderSettings s;
    s.homeSite = QString::fromUtf8(QuillboxConfig::HomeSite);
    while (s.homeSite.endsWith(u'/'))
        s.homeSite.chop(1);
    s.downloadSite = QString::fromUtf8(QuillboxConfig::DownloadSite);
    s.contactEmail = QString::fromUtf8(QuillboxConfig::ContactEmail);
    // The bound has to match the size of gatewayHosts.
    for (int i = 0; i < 6; ++i)
        s.gatewayHosts[i] = QString::fromUtf8(QuillboxConfig::GatewayHosts[i]);
    s.recordKey = QByteArray(QuillboxConfig::RecordKey);
    return s;
}
