#include "net/NameLookup.h"

#include <QCoreApplication>
#include <QEvent>
#include <QUrl>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <netdb.h>
#include <sys/socket.h>

// What a lookup's thread shares with the object that asked: the object, as long as it still
// wants the answer. Held by the object and by each of its threads, so either may go first.
struct NameLookup::Ticket {
    std::mutex mutex;
    NameLookup* owner = nullptr;
};

namespace {

const QEvent::Type AnsweredEvent = QEvent::Type(QEvent::registerEventType());

// One family's answer, posted to the object's thread. The ticket tells an answer of the lookup
// under way from one given up.
template <typename Ticket> class Answered : public QEvent {
public:
    Answered(std::shared_ptr<Ticket> ticket, QAbstractSocket::NetworkLayerProtocol family,
             QList<QHostAddress> addresses)
        : QEvent(AnsweredEvent), ticket(std::move(ticket)), family(family),
          addresses(std::move(addresses))
    {
    }
    const std::shared_ptr<Ticket> ticket;
    const QAbstractSocket::NetworkLayerProtocol family;
    const QList<QHostAddress> addresses;
};

QList<QHostAddress> resolve(const QByteArray& name, int family)
{
    // No AI_ADDRCONFIG: it counts no loopback address, so a machine whose only network is lo
    // would find nothing at all, not even in its hosts file.
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    QList<QHostAddress> addresses;
    if (name.isEmpty() || ::getaddrinfo(name.constData(), nullptr, &hints, &found) != 0)
        return addresses;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        const QHostAddress address(a->ai_addr);
        if (a->ai_family == family && !address.isNull() && !addresses.contains(address))
            addresses.append(address);
    }
    ::freeaddrinfo(found);
    return addresses;
}

} // namespace

NameLookup::NameLookup(QObject* parent) : QObject(parent) {}

NameLookup::~NameLookup()
{
    abort();
}

void NameLookup::start(const QString& name)
{
    abort();
    m_ticket = std::make_shared<Ticket>();
    m_ticket->owner = this;
    m_pending = 2;
    // As the resolver wants it: an international name in its ASCII form.
    const QByteArray ascii = QUrl::toAce(name);
    for (const auto& asked : {std::pair{AF_INET6, QAbstractSocket::IPv6Protocol},
                              std::pair{AF_INET, QAbstractSocket::IPv4Protocol}}) {
        const QAbstractSocket::NetworkLayerProtocol protocol = asked.second;
        auto lookUp = [ticket = m_ticket, ascii, family = asked.first, protocol] {
            QList<QHostAddress> addresses = resolve(ascii, family);
            const std::lock_guard<std::mutex> lock(ticket->mutex);
            if (ticket->owner)
                QCoreApplication::postEvent(
                    ticket->owner, new Answered<Ticket>(ticket, protocol, std::move(addresses)));
        };
        try {
            // Detached: a resolver that never answers holds only this thread, and the program
            // ends without waiting for it.
            std::thread(lookUp).detach();
        } catch (const std::system_error&) {
            // No thread to be had: this family has no answer.
            QCoreApplication::postEvent(this, new Answered<Ticket>(m_ticket, protocol, {}));
        }
    }
}

void NameLookup::abort()
{
    m_pending = 0;
    if (!m_ticket)
        return;
    {
        const std::lock_guard<std::mutex> lock(m_ticket->mutex);
        m_ticket->owner = nullptr;
    }
    m_ticket.reset();
    QCoreApplication::removePostedEvents(this, AnsweredEvent);
}

bool NameLookup::event(QEvent* e)
{
    if (e->type() != AnsweredEvent)
        return QObject::event(e);
    const auto* answer = static_cast<Answered<Ticket>*>(e);
    // Posted before the lookup was given up.
    if (!m_ticket || answer->ticket != m_ticket)
        return true;
    --m_pending;
    emit answered(answer->family, answer->addresses);
    return true;
}
