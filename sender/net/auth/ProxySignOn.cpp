#include "net/auth/ProxySignOn.h"

#include "net/auth/BasicAuth.h"
#include "net/auth/CredentialText.h"
#include "net/auth/DigestAuth.h"
#include "net/auth/NegotiateContext.h"
#include "net/auth/NtlmCrypto.h"
#include "net/auth/NtlmMessages.h"
#include "net/auth/ProxyChallenge.h"
#include "net/auth/SharedSignOn.h"

#include <sodium.h>

namespace {

using Scheme = SignOnScheme;

// Stale nonces retried within one request; a proxy that calls every nonce stale gets no more.
constexpr int MaxStaleRetries = 2;
// Negotiate legs within one request; SPNEGO with Kerberos takes one or two.
constexpr int MaxNegotiateLegs = 6;

QByteArrayView nameOf(Scheme s)
{
    switch (s) {
    case Scheme::Basic:
        return "basic";
    case Scheme::Digest:
        return "digest";
    case Scheme::Ntlm:
        return "ntlm";
    case Scheme::Negotiate:
        return "negotiate";
    case Scheme::None:
        break;
    }
    return {};
}

bool offers(const QList<ProxyChallenge>& challenges, Scheme s)
{
    return std::any_of(challenges.begin(), challenges.end(),
                       [s](const ProxyChallenge& c) { return c.scheme == nameOf(s); });
}

// The token of the first challenge of that scheme that carries one.
std::optional<QByteArray> tokenOf(const QList<ProxyChallenge>& challenges, Scheme s)
{
    for (const ProxyChallenge& c : challenges) {
        if (c.scheme != nameOf(s) || c.token68.isEmpty())
            continue;
        auto decoded =
            QByteArray::fromBase64Encoding(c.token68, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return std::nullopt;
        return *decoded;
    }
    return std::nullopt;
}

// The Digest challenge to answer: the strongest hash offered; `staleOnly` keeps to those that
// call our nonce stale.
std::optional<DigestAuth::Challenge> bestDigest(const QList<ProxyChallenge>& challenges,
                                                bool staleOnly)
{
    std::optional<DigestAuth::Challenge> best;
    for (const ProxyChallenge& c : challenges) {
        const auto digest = DigestAuth::Read(c);
        if (!digest || (staleOnly && !digest->stale))
            continue;
        if (!best || DigestAuth::Strength(digest->hash) > DigestAuth::Strength(best->hash))
            best = digest;
    }
    return best;
}

} // namespace

struct ProxySignOn::State {
    ProxyServer proxy;
    std::shared_ptr<SharedSignOn> shared;
    QByteArray method;
    QByteArray uri;

    // This connection.
    bool signedOn = false;           // by NTLM or Negotiate: its requests need no header
    Scheme handshake = Scheme::None; // NTLM or Negotiate legs under way
    bool ntlmAwaitsChallenge = false;
    std::unique_ptr<NegotiateContext> negotiate;
    int legs = 0;
    QByteArray token; // the leg to write

    // This request.
    QList<Scheme> answered;
    Scheme current = Scheme::None; // the scheme of the header its writes carry
    QByteArray digestNonce;        // the nonce its last Digest answer used
    int staleRetries = 0;
    bool restarted = false;

    bool hasCredentials() const { return !proxy.user.isEmpty(); }

    void use(Scheme s)
    {
        current = s;
        if (!answered.contains(s))
            answered.append(s);
    }

    void endHandshake()
    {
        handshake = Scheme::None;
        ntlmAwaitsChallenge = false;
        negotiate.reset();
        legs = 0;
        token.fill('\0');
        token.clear();
    }

    bool startNtlm()
    {
        if (!hasCredentials())
            return false;
        endHandshake();
        handshake = Scheme::Ntlm;
        ntlmAwaitsChallenge = true;
        token = NtlmMessages::Negotiate();
        legs = 1;
        return true;
    }

    // Only with a ticket: without one GSSAPI has no first token, and the scheme is not ours.
    bool startNegotiate()
    {
        endHandshake();
        auto context = std::make_unique<NegotiateContext>(proxy.host);
        const auto first = context->step({});
        if (!first)
            return false;
        handshake = Scheme::Negotiate;
        negotiate = std::move(context);
        token = *first;
        legs = 1;
        return true;
    }

    bool start(Scheme s)
    {
        switch (s) {
        case Scheme::Negotiate:
            return startNegotiate();
        case Scheme::Ntlm:
            return startNtlm();
        default:
            return false;
        }
    }

    // The next NTLM or Negotiate leg, from the proxy's token in this 407.
    bool continueHandshake(const QList<ProxyChallenge>& challenges)
    {
        const auto input = tokenOf(challenges, handshake);
        if (!input)
            return false;
        if (handshake == Scheme::Ntlm) {
            if (!ntlmAwaitsChallenge)
                return false;
            const auto challenge = NtlmMessages::ParseChallenge(*input);
            if (!challenge)
                return false;
            QByteArray clientChallenge(8, Qt::Uninitialized);
            randombytes_buf(clientChallenge.data(), size_t(clientChallenge.size()));
            QByteArray answer = NtlmMessages::Answer(*challenge, proxy.user, proxy.password,
                                                     clientChallenge, NtlmCrypto::FileTimeNow());
            if (answer.isEmpty())
                return false;
            token = std::move(answer);
            ntlmAwaitsChallenge = false;
            ++legs;
            return true;
        }
        if (!negotiate || legs >= MaxNegotiateLegs)
            return false;
        const auto next = negotiate->step(*input);
        if (!next)
            return false;
        token = *next;
        ++legs;
        return true;
    }

    // The strongest scheme offered that this request has not yet answered and we can answer.
    bool choose(const QList<ProxyChallenge>& challenges)
    {
        for (const Scheme s : {Scheme::Negotiate, Scheme::Ntlm, Scheme::Digest, Scheme::Basic}) {
            if (answered.contains(s) || !offers(challenges, s))
                continue;
            switch (s) {
            case Scheme::Negotiate:
            case Scheme::Ntlm:
                if (!start(s)) {
                    // Without a ticket now, none for the rest of this request either.
                    answered.append(s);
                    continue;
                }
                break;
            case Scheme::Digest: {
                const auto digest = bestDigest(challenges, false);
                if (!hasCredentials() || !digest)
                    continue;
                shared->takeDigest(*digest);
                break;
            }
            case Scheme::Basic:
                if (!hasCredentials() || shared->passwordProtected)
                    continue;
                for (const ProxyChallenge& c : challenges)
                    if (c.scheme == "basic") {
                        shared->basicUtf8 = CredentialText::IsUtf8(c.param("charset"));
                        break;
                    }
                break;
            case Scheme::None:
                continue;
            }
            use(s);
            return true;
        }
        return false;
    }
};

ProxySignOn::ProxySignOn(const ProxyServer& proxy) : m_state(std::make_unique<State>())
{
    m_state->proxy = proxy;
    m_state->shared = SharedSignOn::For(proxy.key());
}

ProxySignOn::~ProxySignOn()
{
    m_state->endHandshake();
}

void ProxySignOn::beginRequest(const QByteArray& method, const QByteArray& uri)
{
    State& s = *m_state;
    s.method = method;
    s.uri = uri;
    s.answered.clear();
    s.current = Scheme::None;
    s.digestNonce.clear();
    s.staleRetries = 0;
    s.restarted = false;
    if (s.handshake != Scheme::None)
        s.endHandshake(); // the last request ended halfway through one
    if (s.signedOn)
        return;
    // The scheme this proxy accepted before goes up front.
    const SharedSignOn& shared = *s.shared;
    switch (shared.known) {
    case Scheme::Basic:
        if (s.hasCredentials() && !shared.passwordProtected)
            s.use(Scheme::Basic);
        break;
    case Scheme::Digest:
        if (s.hasCredentials() && shared.digest)
            s.use(Scheme::Digest);
        break;
    case Scheme::Ntlm:
    case Scheme::Negotiate:
        if (s.start(shared.known))
            s.use(shared.known);
        break;
    case Scheme::None:
        break;
    }
}

QByteArray ProxySignOn::authorization()
{
    State& s = *m_state;
    switch (s.current) {
    case Scheme::Basic:
        return BasicAuth::Authorization(s.proxy.user, s.proxy.password, s.shared->basicUtf8);
    case Scheme::Digest: {
        SharedSignOn& shared = *s.shared;
        if (!shared.digest)
            return {};
        s.digestNonce = shared.digest->nonce;
        return DigestAuth::Authorization(*shared.digest, s.proxy.user, s.proxy.password, s.method,
                                         s.uri, ++shared.nc, shared.cnonce);
    }
    case Scheme::Ntlm:
        return s.token.isEmpty() ? QByteArray() : "NTLM " + s.token.toBase64();
    case Scheme::Negotiate:
        return s.token.isEmpty() ? QByteArray() : "Negotiate " + s.token.toBase64();
    case Scheme::None:
        break;
    }
    return {};
}

bool ProxySignOn::challenged(const QList<QByteArray>& proxyAuthenticate)
{
    State& s = *m_state;
    const QList<ProxyChallenge> challenges = ProxyChallenges::Parse(proxyAuthenticate);
    if (offers(challenges, Scheme::Digest) || offers(challenges, Scheme::Ntlm))
        s.shared->passwordProtected = true;
    // A 407 on a signed-on connection: the proxy wants a new sign-on.
    s.signedOn = false;

    if (s.handshake != Scheme::None && s.current == s.handshake) {
        if (s.continueHandshake(challenges))
            return true;
        s.endHandshake();
    }

    if (s.current == Scheme::Digest) {
        // A stale nonce is no refusal: once more with the new one.
        const auto stale = bestDigest(challenges, true);
        if (stale && stale->nonce != s.digestNonce && s.staleRetries < MaxStaleRetries) {
            ++s.staleRetries;
            s.shared->takeDigest(*stale);
            return true;
        }
        // Refused; a new nonce all the same serves the next request.
        if (const auto fresh = bestDigest(challenges, false); fresh && s.hasCredentials())
            s.shared->takeDigest(*fresh);
    }

    // Our answer refused: the 407 stands. A proxy that no longer offers the scheme may be
    // answered in another.
    if (s.current != Scheme::None && offers(challenges, s.current))
        return false;
    return s.choose(challenges);
}

void ProxySignOn::answered()
{
    State& s = *m_state;
    const bool complete =
        s.current != Scheme::None && !(s.current == Scheme::Ntlm && s.ntlmAwaitsChallenge);
    if (complete) {
        s.shared->known = s.current;
        if (s.current == Scheme::Ntlm || s.current == Scheme::Negotiate)
            s.signedOn = true;
    }
    s.endHandshake();
    s.current = Scheme::None;
}

void ProxySignOn::reconnected()
{
    State& s = *m_state;
    s.signedOn = false;
    if (s.handshake == Scheme::None)
        return;
    // The legs belonged to the closed connection: start again on the new one, once.
    const Scheme handshake = s.handshake;
    s.endHandshake();
    if (!s.restarted) {
        s.restarted = true;
        s.start(handshake);
    }
}
