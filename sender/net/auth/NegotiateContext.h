#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

// One SPNEGO security context through GSSAPI (RFC 4559), for one connection to the proxy:
// the user's Kerberos ticket from the default credential cache (KRB5CCNAME), the service
// HTTP@<proxy host as configured>, no mutual authentication asked. Every GSS object is
// released with it.
class NegotiateContext {
public:
    explicit NegotiateContext(const QString& proxyHost);
    ~NegotiateContext();
    NegotiateContext(const NegotiateContext&) = delete;
    NegotiateContext& operator=(const NegotiateContext&) = delete;

    // The next token to send, given the proxy's last one (empty for the first leg); nullopt
    // when GSSAPI cannot go on (no ticket, a token it refuses) or has nothing more to send.
    std::optional<QByteArray> step(const QByteArray& input);

private:
    struct Handles;
    std::unique_ptr<Handles> m_handles;
    bool m_failed = false;
    bool m_complete = false;
};
