#pragma once

// Real files for the updater's tests: gzip payloads written with zlib, installations in
// temporary folders, and a byte-for-byte picture of a folder to compare before and after.

#include "DurableFile.h"
#include "FileFaults.h"
#include "UpdateSequence.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <utility>
#include <zlib.h>

namespace UpdaterTestFiles {

inline void writeFile(const QString& path, const QByteArray& bytes,
                      QFile::Permissions perms = QFile::ReadOwner | QFile::WriteOwner |
                                                 QFile::ReadGroup | QFile::ReadOther)
{
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    QCOMPARE(f.write(bytes), bytes.size());
    f.close();
    QVERIFY(f.setPermissions(perms));
}

inline void writeGzip(const QString& path, const QByteArray& bytes)
{
    gzFile gz = gzopen(QFile::encodeName(path).constData(), "wb9");
    QVERIFY2(gz, qPrintable(path));
    qsizetype done = 0;
    while (done < bytes.size()) {
        const int n = int(qMin<qsizetype>(bytes.size() - done, 1 << 20));
        QCOMPARE(gzwrite(gz, bytes.constData() + done, unsigned(n)), n);
        done += n;
    }
    QCOMPARE(gzclose(gz), Z_OK);
}

inline QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Data that does not compress to nothing, of a size that crosses the readers' buffers.
inline QByteArray sampleBytes(qsizetype size, quint32 seed)
{
    QByteArray out((size + 3) / 4 * 4, Qt::Uninitialized);
    QRandomGenerator(seed).fillRange(reinterpret_cast<quint32*>(out.data()), out.size() / 4);
    out.truncate(size);
    // Mostly letters, some raw bytes: it compresses, but not to nothing.
    for (qsizetype i = 0; i < size; ++i) {
        if (i % 7 != 0)
            out[i] = char('a' + (out[i] & 0x0f));
    }
    return out;
}

// Damage a gzip file in place: flip one bit of the stored CRC, or cut it short.
inline void flipCrc(const QString& path)
{
    QByteArray bytes = readFile(path);
    QVERIFY(bytes.size() > 8);
    bytes[bytes.size() - 8] = char(bytes[bytes.size() - 8] ^ 0x01);
    writeFile(path, bytes);
}

inline void truncateTo(const QString& path, qsizetype size)
{
    QByteArray bytes = readFile(path);
    QVERIFY(size < bytes.size());
    writeFile(path, bytes.left(size));
}

struct Entry {
    bool dir = false;
    QFile::Permissions perms;
    QByteArray bytes;
    bool operator==(const Entry&) const = default;
};
using Snapshot = QMap<QString, Entry>;

// Every file and folder under `root`, by relative path, with contents and permissions.
inline Snapshot snapshot(const QString& root)
{
    Snapshot s;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        Entry e;
        e.dir = info.isDir();
        e.perms = info.permissions();
        if (!e.dir)
            e.bytes = readFile(path);
        s.insert(base.relativeFilePath(path), e);
    }
    return s;
}

// The same names, and under each the same contents and permissions; names the first that
// differs.
inline void compareSnapshots(const Snapshot& after, const Snapshot& before)
{
    QCOMPARE(after.keys(), before.keys());
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        QVERIFY2(after.value(it.key()) == it.value(), qPrintable(it.key()));
}

inline QStringList names(const QString& folder)
{
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// A disk that refuses the updater's syncs where `refuse` gives an errno for the step and path,
// for as long as it lives: the system's sync itself answers -1, where the fault hook would
// keep it from being called. Every other sync is the system's.
class RefusingDisk {
public:
    using Refusal = std::function<int(DurableFile::Step step, const QString& path)>;
    explicit RefusingDisk(Refusal refuse)
    {
        DurableFile::setSyncCall(
            [refuse = std::move(refuse)](DurableFile::Step step, int fd, const QString& path) {
                if (const int error = refuse(step, path)) {
                    errno = error;
                    return -1;
                }
                return step == DurableFile::Step::SyncData ? ::fdatasync(fd) : ::fsync(fd);
            });
    }
    ~RefusingDisk() { DurableFile::setSyncCall({}); }
    Q_DISABLE_COPY_MOVE(RefusingDisk)
};

inline constexpr auto rw_r__r__ =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
inline constexpr auto rwxr_xr_x = rw_r__r__ | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;

// A bundle folder with the updater and both payloads, and an installed copy with its old
// executable and manual; the two folders may be one.
struct UpdateFixture {
    QTemporaryDir root;
    QString updater;
    QString installation;
    // More than one copy buffer, and not a whole number of them.
    static constexpr qsizetype newExeSize = 2 * 1024 * 1024 + 5;
    static constexpr qsizetype newManualSize = 70 * 1024;
    const QByteArray oldExe = sampleBytes(150 * 1024, 10);
    const QByteArray oldManual = sampleBytes(40 * 1024, 11);
    const QByteArray newExe = sampleBytes(newExeSize, 12);
    const QByteArray newManual = sampleBytes(newManualSize, 13);

    explicit UpdateFixture(bool oneFolder)
    {
        updater = root.filePath(QStringLiteral("bundle"));
        installation = oneFolder ? updater : root.filePath(QStringLiteral("Quillbox 4"));
        QDir().mkpath(updater);
        QDir().mkpath(installation);
        writeFile(in(updater, QStringLiteral("QuillboxUpdate")), "updater", rwxr_xr_x);
        writeGzip(in(updater, QStringLiteral("file1.cup")), newExe);
        writeGzip(in(updater, QStringLiteral("file2.cup")), newManual);
        writeFile(installedExe(), oldExe, rwxr_xr_x);
        writeFile(installedManual(), oldManual);
    }

    static QString in(const QString& folder, const QString& name)
    {
        return QDir(folder).filePath(name);
    }
    QString installedExe() const { return in(installation, UpdateSequence::executableName()); }
    QString installedManual() const { return in(installation, QStringLiteral("Manual.pdf")); }
    QString payload(int n) const { return in(updater, QStringLiteral("file%1.cup").arg(n)); }

    UpdateResult run(const QString& folder) { return UpdateSequence(updater, folder).run(); }
    UpdateResult run() { return run(installation); }
};

// An installation folder the updater cannot change, made so in a way that holds for root
// too, and given back on leaving:
// - Immutable: the folder carries the immutable flag (what `chattr +i` sets), so no name in
//   it may be added, renamed or removed;
// - OwnedByRoot: the folder is root's with mode 0755, as a system-wide installation, and the
//   updater runs as the user "nobody", who owns the bundle folder. Run by anyone but root,
//   the folder is simply made read-only for its owner.
class UnchangeableInstallation {
public:
    enum class Means { Immutable, OwnedByRoot };

    UnchangeableInstallation(const UpdateFixture& f, Means means)
        : m_installation(f.installation), m_means(means)
    {
        if (means == Means::Immutable) {
            if (!setImmutable(true))
                m_unavailable = QStringLiteral("the file system or this process cannot set "
                                               "the immutable flag (chattr +i)");
            return;
        }
        m_root = geteuid() == 0;
        if (!m_root) {
            m_changedMode = QFile::setPermissions(m_installation, readOnly);
            if (!m_changedMode)
                m_unavailable = QStringLiteral("cannot make the installation read-only");
            return;
        }
        const passwd* pw = getpwnam("nobody");
        m_uid = pw ? pw->pw_uid : 65534;
        m_gid = pw ? pw->pw_gid : 65534;
        // The user reaches the installation and owns the bundle, as after unpacking a
        // download in the home folder.
        bool ok = QFile::setPermissions(f.root.path(), rwxr_xr_x) &&
                  QFile::setPermissions(m_installation, rwxr_xr_x);
        for (const QString& name : QStringList{QString()} + names(f.updater)) {
            const QString path = name.isEmpty() ? f.updater : UpdateFixture::in(f.updater, name);
            ok = ok && ::chown(QFile::encodeName(path).constData(), m_uid, m_gid) == 0;
        }
        if (!ok)
            m_unavailable = QStringLiteral("cannot hand the bundle folder to nobody");
    }

    ~UnchangeableInstallation()
    {
        if (m_immutable)
            setImmutable(false);
        if (m_changedMode)
            QFile::setPermissions(m_installation, rwxr_xr_x);
    }

    Q_DISABLE_COPY_MOVE(UnchangeableInstallation)

    // Why this means is not to be had here; empty when the folder is protected.
    const QString& unavailable() const { return m_unavailable; }

    // Runs `work` as the user who may not change the installation.
    template <class Work> auto asUser(Work&& work)
    {
        if (m_means != Means::OwnedByRoot || !m_root)
            return work();
        struct Switch {
            explicit Switch(uid_t uid, gid_t gid)
            {
                // The group first: once the user is not root, it could not change it.
                ok = setegid(gid) == 0 && seteuid(uid) == 0;
            }
            ~Switch()
            {
                if (seteuid(0) != 0 || setegid(0) != 0)
                    qFatal("cannot become root again");
            }
            bool ok = false;
        } as(m_uid, m_gid);
        if (!as.ok)
            qFatal("cannot act as nobody");
        return work();
    }

private:
    static constexpr auto readOnly = QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                     QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;

    bool setImmutable(bool on)
    {
        const bool ok = SetImmutable(m_installation, on);
        if (ok)
            m_immutable = on;
        return ok;
    }

    QString m_installation;
    Means m_means;
    QString m_unavailable;
    bool m_immutable = false;
    bool m_changedMode = false;
    bool m_root = false;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};

// For work done in a child of RunInChild as an ordinary user when the test runs as root, who
// ignores permission bits: the user "nobody" is handed every file and folder under the
// fixture's root, and the child becomes that user for good. Run by anyone else, the test's
// own user is ordinary already and nothing changes.
namespace OrdinaryUser {

inline bool needed()
{
    return geteuid() == 0;
}

inline std::pair<uid_t, gid_t> nobody()
{
    const passwd* pw = getpwnam("nobody");
    return {pw ? pw->pw_uid : 65534, pw ? pw->pw_gid : 65534};
}

// False when the tree could not be handed over.
inline bool handOver(const QString& root)
{
    if (!needed())
        return true;
    const auto [uid, gid] = nobody();
    bool ok = QFile::setPermissions(root, rwxr_xr_x) &&
              ::lchown(QFile::encodeName(root).constData(), uid, gid) == 0;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        ok = ok && ::lchown(QFile::encodeName(it.next()).constData(), uid, gid) == 0;
    return ok;
}

// In the child only: no way back to root.
inline bool become()
{
    if (!needed())
        return true;
    const auto [uid, gid] = nobody();
    return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
           ::setresuid(uid, uid, uid) == 0 && geteuid() == uid;
}

} // namespace OrdinaryUser

} // namespace UpdaterTestFiles
