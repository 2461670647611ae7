#pragma once

#include <QByteArray>
#include <QList>
#include <memory>

#include "net/ProxySettings.h"

// Sign-on to an HTTP proxy, for one connection to it: the requests it carries to the proxy
// (plain-http requests in absolute form, or a CONNECT) and their 407s. The connection's code
// does not know which scheme answers: it asks for the header to write, and says what came back.
//
// Credentials go only after the proxy asks: the first request to a proxy goes without. The
// 407's challenges pick the strongest scheme we can answer (Negotiate, NTLM, Digest, Basic).
// From then on every request to that proxy carries the answer up front: Basic, or Digest with
// the proxy's nonce and a rising nc (state shared by every connection to the same proxy and
// user, on this thread). NTLM and Negotiate sign on once per connection: each new connection
// repeats the handshake, its first leg sent up front once the scheme is known.
//
// A request is answered at most once per scheme: a 407 to the answer stands (Digest's
// stale=true excepted, which retries with the new nonce). Credentials never appear in a log.
class ProxySignOn {
public:
    explicit ProxySignOn(const ProxyServer& proxy);
    ~ProxySignOn();
    ProxySignOn(const ProxySignOn&) = delete;
    ProxySignOn& operator=(const ProxySignOn&) = delete;

    // A new request on this connection: `method` and `uri` as written on the request line
    // (for CONNECT the uri is "host:port"). Forgets the schemes answered for the last request.
    void beginRequest(const QByteArray& method, const QByteArray& uri);
    // The Proxy-Authorization value for the request about to be written (its first try or a
    // retry), or empty for none.
    QByteArray authorization();
    // The request got a 407 with these Proxy-Authenticate field values (each as it came).
    // true: write it again (on this connection while the proxy keeps it open; NTLM and
    // Negotiate legs must); false: the 407 stands.
    bool challenged(const QList<QByteArray>& proxyAuthenticate);
    // The request got any other answer: a handshake under way is done, and on a connection
    // signed on by NTLM or Negotiate later requests need no header.
    void answered();
    // The connection closed before the retry could go: the next try goes on a new
    // connection, which starts its handshake anew; what was answered for this request counts.
    void reconnected();

private:
    struct State;
    std::unique_ptr<State> m_state;
};
