#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QUdpSocket>

// A DNS server of a few lines for tests, benchmarks and trying the program by hand, where the
// system's resolver is pointed at it (a network namespace of its own whose resolv.conf names
// it): it answers A and AAAA questions for the names it was told, each family as told, at
// once, late, or never, as a home router that drops AAAA questions does. Any other name does
// not exist; any other question has no answer.
class DnsResponder : public QObject {
    Q_OBJECT
public:
    enum Family { A = 1, AAAA = 28 };
    struct Answer {
        QList<QHostAddress> addresses; // none: the name has no address of this family
        int delayMs = 0;
        bool dropped = false; // the question is never answered
    };

    explicit DnsResponder(QObject* parent = nullptr);

    // Port 53 is the only one a resolv.conf can name.
    bool listen(const QHostAddress& address = QHostAddress::LocalHost, quint16 port = 53);
    quint16 port() const { return m_socket.localPort(); }
    // `name`'s answer for `family`; a name given for one family has no address of the other.
    void setAnswer(const QString& name, Family family, const Answer& answer);
    // For every name that was not given.
    void setDefaultAnswer(Family family, const Answer& answer);
    // Questions received for `name` and `family`, answered or not.
    int questions(const QString& name, Family family) const;

signals:
    // A question came (the family as its type: A, AAAA or another); it is answered, or never.
    void asked(const QString& name, int family, bool answered);

private:
    void onReadyRead();

    QUdpSocket m_socket;
    QHash<QString, Answer> m_answers; // by "name/family"
    QHash<QString, int> m_questions;
};
