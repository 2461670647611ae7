// A stand-in until the real sign-on lands: Basic only, and only after a 407 asked for it; once
// a proxy has asked, later requests to it carry it up front.
#include "net/auth/ProxySignOn.h"

#include <QHash>

namespace {

// Proxies (by key) that asked for Basic, on this thread.
QHash<QString, bool>& basicKnown()
{
    thread_local QHash<QString, bool> known;
    return known;
}

} // namespace

struct ProxySignOn::State {
    ProxyServer proxy;
    bool answered = false; // this request has been answered with Basic
};

ProxySignOn::ProxySignOn(const ProxyServer& proxy) : m_state(std::make_unique<State>())
{
    m_state->proxy = proxy;
}

ProxySignOn::~ProxySignOn() = default;

void ProxySignOn::beginRequest(const QByteArray&, const QByteArray&)
{
    m_state->answered = false;
}

QByteArray ProxySignOn::authorization()
{
    if (m_state->proxy.user.isEmpty() || !basicKnown().value(m_state->proxy.key()))
        return {};
    m_state->answered = true;
    return "Basic " + (m_state->proxy.user + u':' + m_state->proxy.password).toUtf8().toBase64();
}

bool ProxySignOn::challenged(const QList<QByteArray>& proxyAuthenticate)
{
    if (m_state->proxy.user.isEmpty() || m_state->answered)
        return false;
    for (const QByteArray& value : proxyAuthenticate) {
        if (value.trimmed().toLower().startsWith("basic")) {
            basicKnown().insert(m_state->proxy.key(), true);
            return true;
        }
    }
    return false;
}

void ProxySignOn::answered() {}

void ProxySignOn::reconnected() {}
