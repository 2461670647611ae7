#include "PrivateNetwork.h"

#include <QFile>
#include <QProcessEnvironment>

namespace {

const char* const InsideVariable = "QUILLBOX_PRIVATE_NETWORK";

bool write(const QString& path, const QByteArray& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

} // namespace

PrivateNetwork::PrivateNetwork()
{
    if (!m_etc.isValid())
        return;
    // The resolver's defaults otherwise: 5 s for an answer, asked twice.
    write(m_etc.filePath(QStringLiteral("resolv.conf")), "nameserver 127.0.0.1\n");
    write(m_etc.filePath(QStringLiteral("nsswitch.conf")),
          "passwd: files\ngroup: files\nhosts: files dns\n");
}

bool PrivateNetwork::isInside()
{
    return qEnvironmentVariable(InsideVariable) == u"1";
}

QStringList PrivateNetwork::command(const QString& then) const
{
    // fe80::1 without duplicate address detection, usable at once. With 192.0.2.1 (a
    // documentation address, reaching nothing) the machine has an address of each family
    // besides loopback, as a user's has: a resolver that skips a family the machine has no
    // address for (AI_ADDRCONFIG) asks for both.
    const QString setup =
        QStringLiteral("ip link set lo up && ip -6 addr add fe80::1/64 dev lo nodad && "
                       "ip addr add 192.0.2.1/32 dev lo && "
                       "mount --bind \"$1/resolv.conf\" /etc/resolv.conf && "
                       "mount --bind \"$1/nsswitch.conf\" /etc/nsswitch.conf && shift && ");
    return {QStringLiteral("-rnm"), QStringLiteral("sh"), QStringLiteral("-c"),
            setup + then,           QStringLiteral("sh"), m_etc.path()};
}

QString PrivateNetwork::unavailable() const
{
    if (!m_etc.isValid())
        return QStringLiteral("no temporary folder for its resolv.conf");
    QProcess probe;
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.start(QStringLiteral("unshare"), command(QStringLiteral("true")));
    if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit ||
        probe.exitCode() != 0)
        return QStringLiteral("no network namespace of its own can be had here (unshare -rnm: "
                              "user, network and mount namespaces): ") +
               QString::fromLocal8Bit(probe.readAll()) + probe.errorString();
    return {};
}

void PrivateNetwork::prepare(QProcess& process, const QString& program,
                             const QStringList& arguments) const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(InsideVariable), QStringLiteral("1"));
    environment.remove(QStringLiteral("LD_PRELOAD"));
    environment.remove(QStringLiteral("NSS_WRAPPER_HOSTS"));
    process.setProcessEnvironment(environment);
    process.setProgram(QStringLiteral("unshare"));
    process.setArguments(command(QStringLiteral("exec \"$@\"")) + QStringList{program} + arguments);
}
