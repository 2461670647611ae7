#include "RealServer.h"
#include "TestFiles.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

#include <unistd.h>

namespace {

// squid will not run as root: started by root, it runs as this user, which must own the folder.
// chown looks the user up, not this process: a test may run under nss_wrapper, which hands a
// user's lookup to a libc of its own that the sanitizer cannot load.
void handFolderTo(const QString& folder, const QString& user)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("LD_PRELOAD"));
    QProcess chown;
    chown.setProcessEnvironment(env);
    chown.start(QStringLiteral("chown"), {QStringLiteral("-R"), user + u':' + user, folder});
    if (!chown.waitForFinished(10000))
        chown.kill();
}

} // namespace

RealServer::RealServer(QString name) : m_name(std::move(name))
{
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

RealServer::~RealServer()
{
    stop();
}

QString RealServer::program() const
{
    return systemProgram(m_name);
}

bool RealServer::start(const QString& templateFile, const QHash<QString, QString>& values,
                       const QList<quint16>& ports, QString* why)
{
    stop();
    const QString path = program();
    if (path.isEmpty()) {
        *why = m_name + QStringLiteral(" is not installed (scripts/setup installs it)");
        return false;
    }
    if (!m_dir.isValid()) {
        *why = QStringLiteral("no temporary folder");
        return false;
    }
    QString config = QString::fromUtf8(readAll(templateFile));
    if (config.isEmpty()) {
        *why = QStringLiteral("cannot read ") + templateFile;
        return false;
    }
    config.replace(QStringLiteral("@DIR@"), folder());
    for (auto it = values.begin(); it != values.end(); ++it)
        config.replace(u'@' + it.key() + u'@', it.value());
    const QString configFile = folder() + u'/' + m_name + QStringLiteral(".conf");
    QFile out(configFile);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(config.toUtf8()) < 0) {
        *why = QStringLiteral("cannot write ") + configFile;
        return false;
    }
    out.close();

    QStringList arguments;
    if (m_name == u"squid") {
        // -N: in the foreground, as our child; a service name of its own keeps it apart from a
        // squid the machine may run.
        arguments = {QStringLiteral("-N"), QStringLiteral("-f"), configFile, QStringLiteral("-n"),
                     QStringLiteral("quillboxtest%1").arg(QCoreApplication::applicationPid())};
        if (::geteuid() == 0)
            handFolderTo(folder(), QStringLiteral("proxy"));
    } else {
        arguments = {QStringLiteral("-p"), folder(),
                     QStringLiteral("-c"), configFile,
                     QStringLiteral("-e"), folder() + QStringLiteral("/nginx-error.log")};
    }
    // What a failed start before may have left says nothing of this one.
    QFile::remove(folder() + QStringLiteral("/nginx.pid"));
    QFile::remove(folder() + QStringLiteral("/cache.log"));
    m_process.start(path, arguments);
    if (!m_process.waitForStarted(10000)) {
        *why = m_name + QStringLiteral(" did not start: ") + m_process.errorString();
        return false;
    }
    // Listening where it should, as the program itself says: a connection to a port could
    // reach another program's listener there while this one fails to bind it.
    const QDeadlineTimer deadline(30000);
    while (!listens(ports)) {
        if (m_process.state() != QProcess::Running || deadline.hasExpired()) {
            const QString logs =
                QString::fromUtf8(readAll(folder() + QStringLiteral("/nginx-error.log")) +
                                  readAll(folder() + QStringLiteral("/cache.log")));
            m_process.waitForFinished(100);
            *why = m_name + QStringLiteral(" did not come up: ") +
                   QString::fromUtf8(m_process.readAll()) + logs.right(2000);
            stop();
            return false;
        }
        QThread::msleep(50);
    }
    return true;
}

bool RealServer::listens(const QList<quint16>& ports) const
{
    if (m_name == u"nginx") {
        // nginx writes its pid once every listening socket is bound.
        return !readAll(folder() + QStringLiteral("/nginx.pid")).trimmed().isEmpty();
    }
    const QByteArray log = readAll(folder() + QStringLiteral("/cache.log"));
    for (quint16 port : ports) {
        if (!log.contains("Accepting HTTP Socket connections at ") ||
            !log.contains("local=127.0.0.1:" + QByteArray::number(port) + ' '))
            return false;
    }
    return true;
}

void RealServer::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

qint64 RealServer::logSize(const QString& fileName) const
{
    return QFileInfo(folder() + u'/' + fileName).size();
}

QStringList RealServer::logLines(const QString& fileName, qint64 from) const
{
    const QByteArray text = readAll(folder() + u'/' + fileName).mid(from);
    QStringList lines = QString::fromUtf8(text).split(u'\n', Qt::SkipEmptyParts);
    return lines;
}
