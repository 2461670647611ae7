#pragma once

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>

#include "LoopbackHttpServer.h"

// Makes this test program, and nothing else, trust the stand-in's test CA, so that its
// https servers on loopback pass the same certificate checks a real site must pass.
inline bool TrustTestCa()
{
    const QList<QSslCertificate> ca =
        QSslCertificate::fromPath(LoopbackHttpServer::testCertificate(QStringLiteral("ca.crt")));
    if (ca.isEmpty())
        return false;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(ca);
    QSslConfiguration::setDefaultConfiguration(config);
    return true;
}

// An https server on loopback with one of the test certificates ("server", "wrong-name",
// "expired", "self-signed").
inline bool ServeTls(LoopbackHttpServer& server, const QString& certificate)
{
    return server.useTls(LoopbackHttpServer::testCertificate(certificate + QStringLiteral(".crt")),
                         LoopbackHttpServer::testCertificate(certificate + QStringLiteral(".key")));
}
