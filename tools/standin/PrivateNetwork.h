#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A network namespace of its own (unshare -rnm, no root needed where user namespaces are
// allowed) in which a program runs with lo alone (127.0.0.1, ::1, fe80::1 and 192.0.2.1), and
// the system's resolver asking 127.0.0.1 only (its own resolv.conf and nsswitch.conf, "hosts:
// files dns", mounted over /etc's). A DnsResponder there answers every name looked up by DNS;
// nothing reaches another machine.
class PrivateNetwork {
public:
    PrivateNetwork();

    // This process runs in one.
    static bool isInside();
    // Why none can be had here, or nothing.
    QString unavailable() const;
    // Sets `process` to run `program` with `arguments` in one of its own. The environment is
    // this process's, without a preloaded resolver (nss_wrapper) that would not ask DNS.
    void prepare(QProcess& process, const QString& program, const QStringList& arguments) const;

private:
    QStringList command(const QString& then) const;

    QTemporaryDir m_etc;
};
