/*
 * Answers DNS questions arriving on one UDP socket from a table filled in advance. Each datagram
 * is parsed, counted, looked up and announced through asked(), then dropped or answered, at once
 * or from a timer. The answers and the counters share one kind of key, built from the lower-case
 * name and the question's type number. The table is read when a question arrives, so a later
 * change affects only later questions.
 */
#include "DnsResponder.h"

#include <QNetworkDatagram>
#include <QStringList>
#include <QTimer>

namespace {

const QString AnyName = QStringLiteral("*");

// DNS names compare without regard to case, so "Example.Org" with AAAA becomes "example.org/28".
// The family values are the DNS type numbers, so a type read from a packet fits as it is.
QString key(const QString& name, int family)
{
    return name.toLower() + u'/' + QString::number(family);
}

// High byte first, as DNS wants it: 0xc00c goes out as c0 0c.
void appendShort(QByteArray& out, int value)
{
    out += char((value >> 8) & 0xff);
    out += char(value & 0xff);
}

} // namespace

DnsResponder::DnsResponder(QObject* parent) : QObject(parent)
{
    connect(&m_socket, &QUdpSocket::readyRead, this, &DnsResponder::onReadyRead);
}

bool DnsResponder::listen(const QHostAddress& address, quint16 port)
{
    return m_socket.bind(address, port);
}

void DnsResponder::setAnswer(const QString& name, Family family, const Answer& answer)
{
    m_answers.insert(key(name, family), answer);
}

void DnsResponder::setDefaultAnswer(Family family, const Answer& answer)
{
    m_answers.insert(key(AnyName, family), answer);
}

int DnsResponder::questions(const QString& name, Family family) const
{
    return m_questions.value(key(name, family));
}

void DnsResponder::onReadyRead()
{
    // One signal may stand for several datagrams, so the queue is emptied before returning.
    while (m_socket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_socket.receiveDatagram();
        const QByteArray query = datagram.data();
        // A question has a 12-byte header with the answer bit clear, then the name's labels.
        if (query.size() < 12 || (query.at(2) & 0x80) != 0)
            continue;
        qsizetype at = 12;
        QStringList labels;
        while (at < query.size() && query.at(at) != 0) {
            const int length = quint8(query.at(at));
            // A label has at most 63 bytes, and at least one byte must follow it. On a break `at`
            // still points at a non-zero length, so the check after the loop rejects the datagram.
            if (length > 63 || at + 1 + length >= query.size())
                break;
            labels.append(QString::fromLatin1(query.mid(at + 1, length)));
            at += 1 + length;
        }
        // Five bytes are needed here: the zero that ends the name, two of type and two of class.
        if (at + 5 > query.size() || query.at(at) != 0)
            continue;
        const int type = (quint8(query.at(at + 1)) << 8) | quint8(query.at(at + 2));
        const QString name = labels.join(u'.').toLower();
        ++m_questions[key(name, type)];

        // A name given for one family only counts as given for both: its other family gets an
        // empty answer, not the default one.
        const bool given = m_answers.contains(key(name, A)) || m_answers.contains(key(name, AAAA));
        const QString answerKey = key(given ? name : AnyName, type);
        const bool exists =
            given || m_answers.contains(key(AnyName, A)) || m_answers.contains(key(AnyName, AAAA));
        // With no entry this is a default Answer: no addresses, no delay, not dropped.
        const Answer answer = m_answers.value(answerKey);
        emit asked(name, type, !answer.dropped);
        if (answer.dropped)
            continue;

        QList<QHostAddress> addresses;
        for (const QHostAddress& address : answer.addresses) {
            if ((type == A && address.protocol() == QAbstractSocket::IPv4Protocol) ||
                (type == AAAA && address.protocol() == QAbstractSocket::IPv6Protocol))
                addresses.append(address);
        }
        QByteArray reply = query.left(2);
        // An answer, recursion as asked and available; the name exists or not (NXDOMAIN).
        reply += char(0x80 | (query.at(2) & 0x01));
        reply += char(exists ? 0x80 : 0x83);
        appendShort(reply, 1);
        appendShort(reply, int(addresses.size()));
        appendShort(reply, 0);
        appendShort(reply, 0);
        // Copies the name, type and class only. For "foo" `at` is 16, so 9 bytes are taken;
        // anything after them in the query stays out, matching the zero counts above.
        reply += query.mid(12, at + 5 - 12);
        for (const QHostAddress& address : std::as_const(addresses)) {
            appendShort(reply, 0xc00c); // the question's name
            appendShort(reply, type);
            appendShort(reply, 1);                // IN
            reply += QByteArray("\0\0\0\x3c", 4); // 60 s
            if (type == A) {
                appendShort(reply, 4);
                const quint32 v4 = address.toIPv4Address();
                for (int shift = 24; shift >= 0; shift -= 8)
                    reply += char((v4 >> shift) & 0xff);
            } else {
                appendShort(reply, 16);
                const Q_IPV6ADDR v6 = address.toIPv6Address();
                reply += QByteArray(reinterpret_cast<const char*>(v6.c), 16);
            }
        }
        const QHostAddress to = datagram.senderAddress();
        const quint16 port = quint16(datagram.senderPort());
        if (answer.delayMs <= 0) {
            m_socket.writeDatagram(reply, to, port);
            continue;
        }
        // The reply is captured by value because the loop moves on. With `this` as context, the
        // timer does nothing once the responder is gone.
        QTimer::singleShot(answer.delayMs, this,
                           [this, reply, to, port] { m_socket.writeDatagram(reply, to, port); });
    }
}
