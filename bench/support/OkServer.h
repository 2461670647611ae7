#pragma once

#include <QCoreApplication>
#include <QtGlobal>

#include "LoopbackHttpServer.h"

// A server on 127.0.0.1, owned by the application, that answers every path with a short
// page and status 200 until told otherwise.
inline LoopbackHttpServer* newOkServer()
{
    auto* server = new LoopbackHttpServer(QCoreApplication::instance());
    if (!server->listen())
        qFatal("cannot listen on 127.0.0.1");
    LoopbackHttpServer::Answer ok;
    ok.body = "<html><body>OK</body></html>";
    server->setDefaultAnswer(ok);
    return server;
}
