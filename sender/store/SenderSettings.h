#pragma once

#include <QByteArray>
#include <QString>
#include <array>

// The addresses and the record key the sender works with. The windows take them in their
// constructor (built-in values by default) so a test can point them at its own loopback server.
struct SenderSettings {
    QString homeSite;     // root URL, e.g. "https://host" or "http://host:port", no trailing slash
    QString downloadSite; // shown to the user as text
    QString contactEmail;
    // "host[:port]" (plain http) or "https://host[:port]", index = operator code - 1
    std::array<QString, 6> gatewayHosts;
    QByteArray recordKey; // eight lower-case Latin letters

    static SenderSettings builtIn();
};
