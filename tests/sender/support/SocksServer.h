#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A SOCKS server from the system, run by a test as its child in the foreground on a loopback
// port: Dante's danted (SOCKS 4 and 5, config from tests/realservers/danted.conf) or
// microsocks (SOCKS 5). Each looks names up in a hosts file of its own through nss_wrapper,
// and danted checks its user against its own passwd and shadow files the same way, so neither
// touches the machine's names or accounts. Its config and log lie in a folder of its own.
// Stopped with the object.
class SocksServer {
public:
    // "danted" or "microsocks".
    explicit SocksServer(QString name);
    ~SocksServer();

    // Where the program is installed, or empty.
    QString program() const;
    // Starts it on a free loopback port with `hosts` as its hosts file; with a user, it takes
    // only that user and password (RFC 1929), otherwise anyone. Waits (30 s at most) until the
    // program itself listens. On failure says why, and leaves nothing running.
    bool start(const QByteArray& hosts, const QString& user, const QString& password, QString* why);
    void stop();
    quint16 port() const { return m_port; }
    // What it logged: danted's log file, microsocks's output; from the `from`-th byte.
    QString log(qint64 from = 0);
    qint64 logSize();

private:
    bool startOnce(const QByteArray& hosts, const QString& user, const QString& password,
                   QString* why);
    bool listens() const;

    QString m_name;
    QTemporaryDir m_dir;
    QProcess m_process;
    QByteArray m_output;
    quint16 m_port = 0;
};
