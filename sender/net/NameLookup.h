#pragma once

#include <QAbstractSocket>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <memory>

// A name's addresses as the system's resolver gives them (getaddrinfo: the hosts file,
// nsswitch, DNS), each family asked on its own and at once (RFC 8305, 3), each on a thread of
// its own: a family whose answer is lost holds up neither the other family nor this thread.
// Each answer is delivered as it comes, on this object's thread. A lookup given up, or whose
// object is gone, never calls back; it is left to end in the resolver, and nothing waits for
// it, the program's exit neither.
class NameLookup : public QObject {
    Q_OBJECT
public:
    explicit NameLookup(QObject* parent = nullptr);
    ~NameLookup() override;

    // Asks for both families of `name`; what was under way is given up first.
    void start(const QString& name);
    // Gives up the lookups under way: nothing more is delivered.
    void abort();
    // Families whose answer has not come yet.
    int pending() const { return m_pending; }

signals:
    // One family's answer (IPv6Protocol or IPv4Protocol): its addresses in the resolver's
    // order, none when the name has none of that family or the lookup failed.
    void answered(QAbstractSocket::NetworkLayerProtocol family,
                  const QList<QHostAddress>& addresses);

protected:
    bool event(QEvent* e) override;

private:
    struct Ticket;

    std::shared_ptr<Ticket> m_ticket;
    int m_pending = 0;
};
