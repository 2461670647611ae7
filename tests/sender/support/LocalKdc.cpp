/*
 * Runs a private Kerberos realm on loopback for tests, using the system's own Kerberos tools.
 * start() writes the configs, creates the database and keeps krb5kdc running as a child; it has to
 * succeed before users, services or tickets are asked for. addUser() and addService() drive
 * kadmin.local, and getTicket() hands kinit the password that addUser() remembered. The
 * short-lived tools go through run(), and environment() points them and the KDC at the same
 * configs. Failures return false with the reason in *why.
 */
#include "LocalKdc.h"
#include "TestFiles.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>

#include <csignal>
#include <sys/prctl.h>

namespace {

// A password no one could guess or a test could leak by accident: it never leaves the object.
QString randomPassword()
{
    QByteArray bytes(18, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()),
                                          bytes.size() / int(sizeof(quint32)));
    // Base64 has no spaces or quotes, so the password can stand unquoted in a kadmin.local
    // command.
    return QString::fromLatin1(bytes.toBase64());
}

const char* const Tools[] = {"krb5kdc", "kdb5_util", "kadmin.local", "kinit"};

} // namespace

LocalKdc::LocalKdc()
{
    m_kdc.setProcessChannelMode(QProcess::MergedChannels);
    // A test killed for its time (ctest's bound) leaves no KDC behind.
    m_kdc.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

LocalKdc::~LocalKdc()
{
    // The destructor's body runs before members are destroyed, so the KDC ends while m_dir still
    // exists.
    stop();
}

QString LocalKdc::tool(const QString& name) const
{
    return systemProgram(name);
}

QString LocalKdc::configFile() const
{
    return m_dir.path() + QStringLiteral("/krb5.conf");
}

QProcessEnvironment LocalKdc::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The test's own name wrapper and ticket are the program's, not the realm's tools'.
    for (const QString& name : env.keys()) {
        // keys() returns a separate list, so removing entries does not disturb the loop.
        if (name == u"LD_PRELOAD" || name.startsWith(u"NSS_WRAPPER_") || name == u"KRB5CCNAME")
            env.remove(name);
    }
    // These two variables make the tools read this realm's files instead of the machine's Kerberos
    // configuration.
    env.insert(QStringLiteral("KRB5_CONFIG"), configFile());
    env.insert(QStringLiteral("KRB5_KDC_PROFILE"), m_dir.path() + QStringLiteral("/kdc.conf"));
    return env;
}

// Runs one tool to its end, with input as its whole stdin. why must point to a string, while
// output may be null and is set only on success. It blocks the caller, for up to 30 s once the
// tool has started, plus the wait after a kill.
bool LocalKdc::run(const QString& name, const QStringList& arguments, const QByteArray& input,
                   QString* why, QByteArray* output, const QByteArray& secret) const
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setProcessEnvironment(environment());
    process.start(tool(name), arguments);
    if (!process.waitForStarted(10000)) {
        *why = name + QStringLiteral(" did not start: ") + process.errorString();
        return false;
    }
    process.write(input);
    // End of input is what makes kadmin.local quit; left open, it would wait for commands until
    // the time runs out.
    process.closeWriteChannel();
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
        *why = name + QStringLiteral(" did not finish within 30 s");
        return false;
    }
    // kadmin.local echoes its commands: a password given to it never goes further.
    QByteArray said = process.readAll();
    // Masked before the text can reach *why or *output.
    if (!secret.isEmpty())
        said.replace(secret, "(password)");
    // The exit code means something only after a normal exit, so a crash is checked for first.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *why = name + QStringLiteral(" failed: ") + QString::fromUtf8(said);
        return false;
    }
    if (output)
        *output = said;
    return true;
}

bool LocalKdc::start(QString* why)
{
    stop();
    // Missing tools fail the test, never skip it: CI installs them through scripts/setup.
    for (const char* name : Tools) {
        if (tool(QLatin1String(name)).isEmpty()) {
            *why = QLatin1String(name) +
                   QStringLiteral(" is not installed (scripts/setup installs krb5-kdc, "
                                  "krb5-admin-server and krb5-user)");
            return false;
        }
    }
    if (!m_dir.isValid()) {
        *why = QStringLiteral("no temporary folder");
        return false;
    }
    const QString dir = m_dir.path();
    const QString log = dir + QStringLiteral("/kdc.log");
    // The database does not depend on the port, so a retry rewrites the configs but keeps the
    // database.
    bool created = false;
    // A port chosen here may be taken by another before the KDC binds it: then a new one.
    for (int attempt = 0; attempt < 3; ++attempt) {
        m_port = freePort();
        // No lookup of any kind: the KDC by address, names taken as written, the realm of
        // every quillbox.test name written out.
        const QString krb5 = QStringLiteral(R"([libdefaults]
    default_realm = @REALM@
    dns_lookup_kdc = false
    dns_lookup_realm = false
    rdns = false
    dns_canonicalize_hostname = false
    udp_preference_limit = 1
[realms]
    @REALM@ = {
        kdc = 127.0.0.1:@PORT@
    }
[domain_realm]
    .quillbox.test = @REALM@
    quillbox.test = @REALM@
)");
        // The log file is more than a diagnosis: serves() reads it to learn that the KDC is up.
        const QString kdc = QStringLiteral(R"([kdcdefaults]
    kdc_listen = 127.0.0.1:@PORT@
    kdc_tcp_listen = 127.0.0.1:@PORT@
[realms]
    @REALM@ = {
        database_name = @DIR@/principal
        key_stash_file = @DIR@/stash
        acl_file = @DIR@/kadm5.acl
    }
[logging]
    kdc = FILE:@DIR@/kdc.log
)");
        auto filled = [&](QString text) {
            return text.replace(QStringLiteral("@REALM@"), realm())
                .replace(QStringLiteral("@PORT@"), QString::number(m_port))
                .replace(QStringLiteral("@DIR@"), dir)
                .toUtf8();
        };
        // Written before any tool runs, since kdb5_util already reads them to find where the
        // database goes.
        if (!writeFile(configFile(), filled(krb5)) ||
            !writeFile(dir + QStringLiteral("/kdc.conf"), filled(kdc)) ||
            !writeFile(dir + QStringLiteral("/kadm5.acl"), QByteArray())) {
            *why = QStringLiteral("cannot write the realm's configs in ") + dir;
            return false;
        }
        if (!created) {
            // -s stashes the master key in a file, so krb5kdc starts without asking for the master
            // password, which is not kept here.
            if (!run(QStringLiteral("kdb5_util"),
                     {QStringLiteral("create"), QStringLiteral("-s"), QStringLiteral("-r"), realm(),
                      QStringLiteral("-P"), randomPassword()},
                     QByteArray(), why))
                return false;
            created = true;
        }
        // A line left from an earlier attempt would make serves() report a KDC that is not up yet.
        QFile::remove(log);
        m_kdc.setProcessEnvironment(environment());
        // -n: in the foreground, as our child.
        m_kdc.start(tool(QStringLiteral("krb5kdc")), {QStringLiteral("-n")});
        if (!m_kdc.waitForStarted(10000)) {
            *why = QStringLiteral("krb5kdc did not start: ") + m_kdc.errorString();
            return false;
        }
        const QDeadlineTimer deadline(30000);
        while (!serves() && !deadline.hasExpired()) {
            // Serves both as the 20 ms pause between looks at the log and as the check for an
            // early exit, which ends the wait well before 30 s.
            if (m_kdc.waitForFinished(20))
                break;
        }
        // The loop also ends on an exit or on the deadline, so the log decides.
        if (serves())
            return true;
        m_kdc.waitForFinished(100);
        *why = QStringLiteral("krb5kdc did not come up: ") + QString::fromUtf8(m_kdc.readAll()) +
               QString::fromUtf8(readAll(log).right(2000));
        // m_kdc must be idle before the next attempt can start it again.
        stop();
    }
    // *why still holds the report of the last attempt.
    return false;
}

bool LocalKdc::serves() const
{
    // The KDC says so once its sockets are bound.
    return readAll(m_dir.path() + QStringLiteral("/kdc.log")).contains("commencing operation");
}

// Does nothing when no KDC runs, so callers need not check. Otherwise it asks with SIGTERM, and
// kills only after 10 s without an exit.
void LocalKdc::stop()
{
    if (m_kdc.state() == QProcess::NotRunning)
        return;
    m_kdc.terminate();
    if (!m_kdc.waitForFinished(10000)) {
        m_kdc.kill();
        m_kdc.waitForFinished(5000);
    }
}

bool LocalKdc::addUser(const QString& name, QString* why)
{
    const QString password = randomPassword();
    // On kadmin.local's stdin, so that the password is in no process's arguments. It ends well
    // whatever its commands did: what it says tells.
    QByteArray said;
    if (!run(QStringLiteral("kadmin.local"), {},
             "addprinc -pw " + password.toLatin1() + ' ' + name.toUtf8() + '\n', why, &said,
             password.toLatin1()))
        return false;
    // A name that already exists brings no such line, so the password remembered for it stays the
    // one the KDC knows.
    if (!said.contains("\" created.")) {
        *why = QStringLiteral("kadmin.local did not add ") + name + QStringLiteral(": ") +
               QString::fromUtf8(said);
        return false;
    }
    m_passwords.insert(name, password);
    return true;
}

// Gives the principal a random key and exports it to the keytab in one kadmin.local session. Both
// names go into the commands unquoted, so neither may contain a space.
bool LocalKdc::addService(const QString& principal, const QString& keytab, QString* why)
{
    QByteArray said;
    if (!run(QStringLiteral("kadmin.local"), {},
             "addprinc -randkey " + principal.toUtf8() + "\nktadd -k " + QFile::encodeName(keytab) +
                 ' ' + principal.toUtf8() + '\n',
             why, &said))
        return false;
    // Either command can fail while the tool still exits normally, so each one's message is looked
    // for, and the file itself too.
    if (!said.contains("\" created.") || !said.contains("added to keytab") ||
        !QFileInfo(keytab).isFile()) {
        *why = QStringLiteral("kadmin.local wrote no keytab for ") + principal +
               QStringLiteral(": ") + QString::fromUtf8(said);
        return false;
    }
    return true;
}

bool LocalKdc::getTicket(const QString& user, const QString& cache, QString* why)
{
    // Only users added through this object have a password here to log in with.
    if (!m_passwords.contains(user)) {
        *why = QStringLiteral("no such user in the test's realm: ") + user;
        return false;
    }
    // kinit reads the password from stdin, and its exit code reports a refused login, so its
    // output needs no check.
    return run(QStringLiteral("kinit"), {QStringLiteral("-c"), cache, user + u'@' + realm()},
               m_passwords.value(user).toLatin1() + '\n', why);
}
