#include "net/ProxyTunnel.h"

#include "net/auth/ProxySignOn.h"

#include <QHostAddress>
#include <QUrl>

namespace {

QList<QByteArray> proxyAuthenticate(const QList<HttpAnswerReader::Header>& headers)
{
    QList<QByteArray> values;
    for (const auto& header : headers) {
        if (header.first.compare("Proxy-Authenticate", Qt::CaseInsensitive) == 0)
            values.append(header.second);
    }
    return values;
}

} // namespace

ProxyTunnel::ProxyTunnel(const QString& host, quint16 port, ProxySignOn& signOn)
    : m_authority(Authority(host, port)), m_signOn(signOn)
{
}

ProxyTunnel::~ProxyTunnel() = default;

QByteArray ProxyTunnel::Authority(const QString& host, quint16 port)
{
    const QHostAddress literal(host);
    QByteArray name;
    if (literal.protocol() == QAbstractSocket::IPv6Protocol)
        name = '[' + host.toLatin1() + ']';
    else if (!literal.isNull())
        name = host.toLatin1();
    else
        name = QUrl::toAce(host);
    return name + ':' + QByteArray::number(port);
}

void ProxyTunnel::start()
{
    if (m_tries == 0)
        m_signOn.beginRequest("CONNECT", m_authority);
    m_outcome = Outcome::Pending;
    writeConnect();
}

void ProxyTunnel::writeConnect()
{
    ++m_tries;
    m_reader = std::make_unique<HttpAnswerReader>(0, HttpAnswerReader::Asked::Connect);
    m_output += "CONNECT " + m_authority + " HTTP/1.1\r\nHost: " + m_authority + "\r\n";
    const QByteArray authorization = m_signOn.authorization();
    if (!authorization.isEmpty())
        m_output += "Proxy-Authorization: " + authorization + "\r\n";
    m_output += "\r\n";
}

qsizetype ProxyTunnel::feed(QByteArrayView bytes)
{
    if (m_outcome != Outcome::Pending || !m_reader)
        return 0;
    using State = HttpAnswerReader::State;
    const State state = m_reader->feed(bytes);
    if (!m_reader->hasHead()) {
        if (state == State::Invalid)
            fail(QAbstractSocket::ProxyProtocolError);
        return bytes.size();
    }
    const int status = m_reader->status();
    if (status >= 200 && status < 300) {
        m_outcome = Outcome::Open;
        m_signOn.answered();
        // What came after the head is the tunnel's.
        return bytes.size() - m_reader->tunnelBytes().size();
    }
    if (status != 407) {
        // A proxy that will not make this tunnel (403, 502, ...): as one that cannot be reached.
        m_signOn.answered();
        fail(QAbstractSocket::SocketAccessError);
        return bytes.size();
    }
    if (state == State::Done)
        refused(m_reader->reusable());
    else if (state == State::Invalid || m_reader->bodyBeyond() > MaxRefusalBytes)
        refused(false);
    return bytes.size();
}

void ProxyTunnel::feedEnd()
{
    if (m_outcome != Outcome::Pending)
        return;
    if (!m_reader || !m_reader->hasHead()) {
        fail(QAbstractSocket::ProxyConnectionClosedError);
        return;
    }
    // A 407 whose page ran to the close, or was cut by it.
    m_reader->feedEnd();
    refused(false);
}

void ProxyTunnel::refused(bool reusable)
{
    const QList<QByteArray> challenges = proxyAuthenticate(m_reader->headers());
    if (m_tries >= MaxTries || !m_signOn.challenged(challenges)) {
        fail(QAbstractSocket::ProxyAuthenticationRequiredError);
        return;
    }
    if (reusable) {
        writeConnect();
        return;
    }
    m_signOn.reconnected();
    m_reader.reset();
    m_outcome = Outcome::Reconnect;
}
