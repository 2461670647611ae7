#pragma once

#include <QHash>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

// An MIT Kerberos realm of the test's own: the KDC (krb5kdc from Debian's krb5-kdc) runs as the
// test's child on a loopback port, with its database, configs and log in a temporary folder.
// Its krb5.conf names that KDC by address and turns off every DNS lookup, so nothing reaches a
// real name server or KDC. Passwords are random and stay inside the object. Stopped with it.
class LocalKdc {
public:
    LocalKdc();
    ~LocalKdc();
    LocalKdc(const LocalKdc&) = delete;
    LocalKdc& operator=(const LocalKdc&) = delete;

    static QString realm() { return QStringLiteral("QUILLBOX.TEST"); }

    // Writes the configs, creates the realm's database and starts the KDC, waiting (30 s at
    // most) until it serves. On failure says why and leaves nothing running.
    bool start(QString* why);
    void stop();

    // The krb5.conf for this realm, for KRB5_CONFIG: a program, or a copy where another user
    // must read it.
    QString configFile() const;
    // A user principal ("quill") with a random password.
    bool addUser(const QString& name, QString* why);
    // A service principal ("HTTP/proxy.quillbox.test") with a random key, written to `keytab`.
    bool addService(const QString& principal, const QString& keytab, QString* why);
    // The user's ticket-granting ticket, got with kinit into the credentials cache `cache`
    // ("FILE:/path"), as a user signing on gets it.
    bool getTicket(const QString& user, const QString& cache, QString* why);

private:
    QString tool(const QString& name) const;
    QProcessEnvironment environment() const;
    // Runs a tool with `input` on its stdin, 30 s at most; what it printed in `output`, with
    // `secret` blotted out of it and of `why`.
    bool run(const QString& name, const QStringList& arguments, const QByteArray& input,
             QString* why, QByteArray* output = nullptr, const QByteArray& secret = {}) const;
    bool serves() const;

    QTemporaryDir m_dir;
    QProcess m_kdc;
    quint16 m_port = 0;
    QHash<QString, QString> m_passwords;
};
