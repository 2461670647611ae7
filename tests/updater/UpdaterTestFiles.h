#pragma once

// Real files for the updater's tests: gzip payloads written with zlib, installations in
// temporary folders, and a byte-for-byte picture of a folder to compare before and after.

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

inline QStringList names(const QString& folder)
{
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

inline constexpr auto rw_r__r__ =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
inline constexpr auto rwxr_xr_x = rw_r__r__ | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;

// A bundle folder with the updater and both payloads, and an installed copy with its old
// executable and manual; the two folders may be one.
struct UpdateFixture {
    QTemporaryDir root;
    QString updater;
    QString installation;
    const QByteArray oldExe = sampleBytes(150 * 1024, 10);
    const QByteArray oldManual = sampleBytes(40 * 1024, 11);
    const QByteArray newExe = sampleBytes(2 * 1024 * 1024 + 5, 12);
    const QByteArray newManual = sampleBytes(70 * 1024, 13);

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

} // namespace UpdaterTestFiles
