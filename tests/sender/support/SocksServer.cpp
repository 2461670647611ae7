/*
 * Runs a system SOCKS server as a child process on a loopback port, with names and accounts
 * supplied by files that nss_wrapper puts in place of the machine's. A start picks a free port,
 * writes those files, launches the program and polls /proc until the child itself holds the
 * listening socket; up to three attempts are made. Output not written to danted's log file is
 * gathered in m_output, which stop(), log() and logSize() fill from the process, so byte offsets
 * stay valid between reads.
 */
#include "SocksServer.h"
#include "TestFiles.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTcpServer>
#include <QThread>

#include <crypt.h>
#include <memory>
#include <unistd.h>

namespace {

// The password as a shadow file holds it (SHA-512 crypt), for danted's check.
QByteArray shadowHash(const QString& password)
{
    // make_unique zeroes the structure, which crypt_r needs before its first use, and keeps this
    // large object off the stack.
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_r(password.toUtf8().constData(), "$6$quillboxtest$", data.get());
    // A failed crypt_r gives null or a string starting with '*', so only a result starting with
    // '$' counts. The text lies inside `data`, hence the copy before that is freed.
    return hash && hash[0] == '$' ? QByteArray(hash) : QByteArray();
}

} // namespace

SocksServer::SocksServer(QString name) : m_name(std::move(name))
{
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

SocksServer::~SocksServer()
{
    stop();
}

QString SocksServer::program() const
{
    return systemProgram(m_name);
}

bool SocksServer::start(const QByteArray& hosts, const QString& user, const QString& password,
                        QString* why)
{
    // A port chosen here may be taken by another before the server binds it: then another.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Any failure is tried again, not just a lost port, and `why` keeps the reason of the last
        // attempt.
        if (startOnce(hosts, user, password, why))
            return true;
    }
    return false;
}

bool SocksServer::startOnce(const QByteArray& hosts, const QString& user, const QString& password,
                            QString* why)
{
    // Stop comes before the clear, because stop() appends the old process's last output to
    // m_output.
    stop();
    m_output.clear();
    const QString path = program();
    if (path.isEmpty()) {
        *why = m_name + QStringLiteral(" is not installed (scripts/setup installs it)");
        return false;
    }
    if (!QFileInfo::exists(QStringLiteral(QUILLBOX_NSS_WRAPPER))) {
        *why = QStringLiteral("nss_wrapper is not installed (scripts/setup installs "
                              "libnss-wrapper)");
        return false;
    }
    const QString dir = m_dir.path();
    // The probing socket is closed again when freePort() returns, so the number is only a
    // candidate; 0 means that no port could be had.
    m_port = freePort();
    if (!m_dir.isValid() || m_port == 0) {
        *why = QStringLiteral("no temporary folder or no free port");
        return false;
    }

    // Its own names and accounts: root and nobody for danted's privileges, and the user.
    const bool root = ::geteuid() == 0;
    QByteArray passwd = "root:x:0:0:root:/root:/bin/sh\n"
                        "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
    QByteArray group = "root:x:0:\nnogroup:x:65534:\n";
    QByteArray shadow;
    if (!user.isEmpty()) {
        const QByteArray hash = shadowHash(password);
        if (hash.isEmpty()) {
            *why = QStringLiteral("crypt() made no hash");
            return false;
        }
        // The account's uid and gid, 4242, match the group line below. The "x" in the password
        // field sends the lookup on to the shadow file.
        passwd +=
            user.toUtf8() + ":x:4242:4242:" + user.toUtf8() + ":/nonexistent:/usr/sbin/nologin\n";
        group += user.toUtf8() + ":x:4242:\n";
        // danted reads the hash with getspnam(): a hash in the passwd file is not looked at.
        shadow = user.toUtf8() + ':' + hash + ":19000:0:99999:7:::\n";
    }
    // All four files are written even without a user, since the environment below names each of
    // them; the shadow file is then empty.
    if (!writeFile(dir + QStringLiteral("/hosts"), hosts) ||
        !writeFile(dir + QStringLiteral("/passwd"), passwd) ||
        !writeFile(dir + QStringLiteral("/group"), group) ||
        !writeFile(dir + QStringLiteral("/shadow"), shadow)) {
        *why = QStringLiteral("cannot write the server's files in ") + dir;
        return false;
    }
    // Started by root, danted works as nobody, who must read the names (and nothing more).
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                   QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                   QFileDevice::ExeOther);
    // The folder is open to others for reading, so the file with the hash is narrowed to its
    // owner.
    QFile::setPermissions(dir + QStringLiteral("/shadow"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // This replaces any LD_PRELOAD inherited from the test's own environment, for the child alone.
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(QUILLBOX_NSS_WRAPPER));
    env.insert(QStringLiteral("NSS_WRAPPER_HOSTS"), dir + QStringLiteral("/hosts"));
    env.insert(QStringLiteral("NSS_WRAPPER_PASSWD"), dir + QStringLiteral("/passwd"));
    env.insert(QStringLiteral("NSS_WRAPPER_GROUP"), dir + QStringLiteral("/group"));
    env.insert(QStringLiteral("NSS_WRAPPER_SHADOW"), dir + QStringLiteral("/shadow"));
    env.insert(QStringLiteral("NSS_WRAPPER_HOSTNAME"), QStringLiteral("localhost"));
    m_process.setProcessEnvironment(env);

    QStringList arguments;
    if (m_name == u"danted") {
        QString config =
            QString::fromUtf8(readAll(QStringLiteral(QUILLBOX_REALSERVERS_DIR "/danted.conf")));
        if (config.isEmpty()) {
            *why = QStringLiteral("cannot read tests/realservers/danted.conf");
            return false;
        }
        config.replace(QStringLiteral("@DIR@"), dir);
        config.replace(QStringLiteral("@PORT@"), QString::number(m_port));
        config.replace(QStringLiteral("@METHOD@"),
                       user.isEmpty() ? QStringLiteral("none") : QStringLiteral("username"));
        // Started by root, it works as nobody and takes root's rights back to read the shadow.
        config.replace(QStringLiteral("@USERS@"),
                       root ? QStringLiteral("user.privileged: root\nuser.unprivileged: nobody")
                            : QString());
        const QString configFile = dir + QStringLiteral("/danted.conf");
        if (!writeFile(configFile, config.toUtf8())) {
            *why = QStringLiteral("cannot write ") + configFile;
            return false;
        }
        // A log left by an earlier attempt would otherwise turn up in `why` and shift the offsets
        // of logSize().
        QFile::remove(dir + QStringLiteral("/danted.log"));
        // No -D: in the foreground, as our child.
        arguments = {QStringLiteral("-f"), configFile, QStringLiteral("-p"),
                     dir + QStringLiteral("/danted.pid")};
    } else {
        // microsocks takes everything on its command line, with no config file; without -u and -P
        // it asks for no login.
        arguments = {QStringLiteral("-i"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                     QString::number(m_port)};
        if (!user.isEmpty())
            arguments << QStringLiteral("-u") << user << QStringLiteral("-P") << password;
    }
    m_process.start(path, arguments);
    if (!m_process.waitForStarted(10000)) {
        *why = m_name + QStringLiteral(" did not start: ") + m_process.errorString();
        return false;
    }
    // Listening where it should, as the kernel says of the program's own sockets: a connection
    // to the port could reach another program's listener there while this one fails to bind.
    const QDeadlineTimer deadline(30000);
    // The sockets are checked before the process state, so a server that is already up succeeds at
    // once; an exit or 30 s without a listener ends the wait.
    while (!listens()) {
        if (m_process.state() != QProcess::Running || deadline.hasExpired()) {
            m_process.waitForFinished(100);
            *why = m_name + QStringLiteral(" did not come up: ") + log().right(2000);
            stop();
            return false;
        }
        QThread::msleep(50);
    }
    return true;
}

// Matches the kernel's table of TCP sockets against the child's open descriptors. The table shows
// the IPv4 address as a little-endian hex word and the port as four upper-case hex digits: port
// 1080 is 0x438, so the entry sought is "0100007F:0438".
bool SocksServer::listens() const
{
    // Sockets listening (state 0A) on 127.0.0.1 at the port, by inode...
    const QByteArray local =
        "0100007F:" + QByteArray::number(m_port, 16).toUpper().rightJustified(4, '0');
    QList<QByteArray> inodes;
    for (const QByteArray& line : readAll(QStringLiteral("/proc/net/tcp")).split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        // Field 1 is the local address, 3 the state and 9 the inode. The size check skips the
        // empty last line, and the heading line matches no address.
        if (f.size() > 9 && f[1] == local && f[3] == "0A")
            inodes.append("socket:[" + f[9] + ']');
    }
    if (inodes.isEmpty())
        return false;
    // ...held by our child.
    const QString fds = QStringLiteral("/proc/%1/fd").arg(m_process.processId());
    // The links of sockets point at no real file, and QDir lists such dangling links only with the
    // System filter.
    const QStringList entries = QDir(fds).entryList(QDir::Files | QDir::System);
    for (const QString& entry : entries) {
        // "socket:[inode]", which QFileInfo would take for a path.
        char target[256];
        const QByteArray link = QFile::encodeName(fds + u'/' + entry);
        // readlink() adds no terminating zero, so the length n bounds the text. A descriptor
        // closed since the listing gives -1 and is passed over.
        const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
        if (n > 0 && inodes.contains(QByteArray(target, int(n))))
            return true;
    }
    return false;
}

// Asks with SIGTERM first and kills after 10 s.
void SocksServer::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    // What the server printed last is kept, so log() still has it after the stop.
    m_output += m_process.readAll();
}

// `from` is a byte offset, normally an earlier logSize(), and is applied before decoding. Reading
// the process drains its buffer, so for microsocks the new bytes are added to m_output first and
// the whole history stays available.
QString SocksServer::log(qint64 from)
{
    if (m_name == u"danted")
        return QString::fromUtf8(readAll(m_dir.path() + QStringLiteral("/danted.log")).mid(from));
    m_output += m_process.readAll();
    return QString::fromUtf8(m_output.mid(from));
}

qint64 SocksServer::logSize()
{
    if (m_name == u"danted")
        return QFileInfo(m_dir.path() + QStringLiteral("/danted.log")).size();
    m_output += m_process.readAll();
    return m_output.size();
}
