#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

#include "net/HttpAnswerReader.h"
#include "net/ProxyHandshake.h"

class ProxySignOn;

// A tunnel through an HTTP proxy: "CONNECT host:port HTTP/1.1", its answer read by our own
// reader within its bounds. A 2xx opens the tunnel. A 407 goes to the connection's sign-on:
// when it answers, CONNECT goes again, on the same connection once the 407 was read to its end
// and the proxy keeps it, else on a new one; when it does not, the 407 stands
// (ProxyAuthenticationRequiredError). Any other answer is a proxy that will not make the
// tunnel (SocketAccessError), one that is not HTTP a proxy not speaking its protocol
// (ProxyProtocolError).
class ProxyTunnel : public ProxyHandshake {
public:
    // However the sign-on answers, no tunnel asks more often than this: a proxy that keeps
    // asking is not asked for ever.
    static constexpr int MaxTries = 8;
    // Of a 407's page, read and dropped so that the connection carries the next try; a longer
    // one costs a new connection.
    static constexpr qint64 MaxRefusalBytes = 64 * 1024;

    // `signOn` is the connection's, and outlives this.
    ProxyTunnel(const QString& host, quint16 port, ProxySignOn& signOn);
    ~ProxyTunnel() override;

    void start() override;
    qsizetype feed(QByteArrayView bytes) override;
    void feedEnd() override;

    // "host:port" as CONNECT names it: IPv6 in brackets, a name in its ASCII form.
    static QByteArray Authority(const QString& host, quint16 port);

private:
    void writeConnect();
    // The 407's answer is over: `reusable`, read to its end on a connection the proxy keeps.
    void refused(bool reusable);

    QByteArray m_authority;
    ProxySignOn& m_signOn;
    std::unique_ptr<HttpAnswerReader> m_reader;
    int m_tries = 0;
};
