#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

#include "TestCa.h"

// Whatever proxy the developer's or the CI's environment names, only the test's counts.
inline void clearProxyEnvironment()
{
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY", "ftp_proxy", "FTP_PROXY"})
        qunsetenv(name);
    // libproxy: the environment only; no plug-in reads the desktop's settings.
    qputenv("PX_MODULE_PATH", "/nonexistent");
}

inline QString proxyTestFile(const char* name)
{
    return QStringLiteral(QUILLBOX_PROXY_TEST_CERTS_DIR "/") + QLatin1String(name);
}

// The stand-in's CA and the proxy tests' own (their servers are named under .test), trusted
// by this test program only.
inline bool TrustProxyTestCas()
{
    if (!TrustTestCa())
        return false;
    const QList<QSslCertificate> ca = QSslCertificate::fromPath(proxyTestFile("proxy-ca.crt"));
    if (ca.isEmpty())
        return false;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(ca);
    QSslConfiguration::setDefaultConfiguration(config);
    return true;
}
