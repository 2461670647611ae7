#include "FileFaults.h"
#include "UpdateSequence.h"
#include "UpdaterTestFiles.h"

#include <QTemporaryDir>
#include <QTest>

using namespace UpdaterTestFiles;

Q_DECLARE_METATYPE(UnchangeableInstallation::Means)

namespace {

const QString unchanged = QStringLiteral("Установленная программа оставлена без изменений.");

// Turns an installed file's name into a folder with a file in it: a replacement that
// fails for root too, which ignores permission bits.
void makeNonEmptyFolder(const QString& path)
{
    if (QFileInfo(path).isFile())
        QVERIFY(QFile::remove(path));
    QVERIFY(QDir().mkpath(path));
    writeFile(QDir(path).filePath(QStringLiteral("keep.txt")), "do not lose me");
}

} // namespace

class tst_UpdateSequence : public QObject {
    Q_OBJECT
private slots:
    void fileNames();
    void replacesBothFiles_data();
    void replacesBothFiles();
    void failureLeavesInstallationAsItWas_data();
    void failureLeavesInstallationAsItWas();
    void canBeRunAgainAfterFailure();
    void fullDiskLeavesInstallationAsItWas_data();
    void fullDiskLeavesInstallationAsItWas();
    void unchangeableInstallationIsLeftIntact_data();
    void unchangeableInstallationIsLeftIntact();
};

void tst_UpdateSequence::fileNames()
{
#ifdef Q_OS_WIN
    QCOMPARE(UpdateSequence::executableName(), QStringLiteral("Quillbox.exe"));
#else
    QCOMPARE(UpdateSequence::executableName(), QStringLiteral("Quillbox"));
#endif
}

void tst_UpdateSequence::replacesBothFiles_data()
{
    QTest::addColumn<bool>("oneFolder");
    QTest::addColumn<QFile::Permissions>("oldExePerms");
    QTest::addColumn<QFile::Permissions>("oldManualPerms");
    QTest::addColumn<bool>("manualInstalled");
    QTest::addColumn<bool>("leftovers");
    QTest::addColumn<QFile::Permissions>("newExePerms");

    QTest::newRow("two folders") << false << rwxr_xr_x << rw_r__r__ << true << false << rwxr_xr_x;
    QTest::newRow("one folder") << true << rwxr_xr_x << rw_r__r__ << true << false << rwxr_xr_x;
    QTest::newRow("private executable and manual keep their permissions")
        << false << (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)
        << (QFile::ReadOwner | QFile::WriteOwner) << true << false
        << (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QTest::newRow("executable without execute bits gets them")
        << false << rw_r__r__ << rw_r__r__ << true << false << rwxr_xr_x;
    QTest::newRow("manual missing is installed")
        << false << rwxr_xr_x << rw_r__r__ << false << false << rwxr_xr_x;
    QTest::newRow("leftovers of an interrupted run")
        << false << rwxr_xr_x << rw_r__r__ << true << true << rwxr_xr_x;
    QTest::newRow("leftovers of an interrupted run, one folder")
        << true << rwxr_xr_x << rw_r__r__ << true << true << rwxr_xr_x;
}

void tst_UpdateSequence::replacesBothFiles()
{
    QFETCH(bool, oneFolder);
    QFETCH(QFile::Permissions, oldExePerms);
    QFETCH(QFile::Permissions, oldManualPerms);
    QFETCH(bool, manualInstalled);
    QFETCH(bool, leftovers);
    QFETCH(QFile::Permissions, newExePerms);

    UpdateFixture f(oneFolder);
    QVERIFY(QFile::setPermissions(f.installedExe(), oldExePerms));
    QVERIFY(QFile::setPermissions(f.installedManual(), oldManualPerms));
    if (!manualInstalled)
        QVERIFY(QFile::remove(f.installedManual()));
    const QByteArray cup1 = readFile(f.payload(1));
    const QByteArray cup2 = readFile(f.payload(2));
    if (leftovers) {
        for (const QString& name : {QStringLiteral("Quillbox.old"), QStringLiteral("Quillbox.new"),
                                    QStringLiteral("Manual.pdf.old")})
            writeFile(UpdateFixture::in(f.installation, name), "stale");
        writeFile(UpdateFixture::in(f.updater, QStringLiteral("Manual.pdf.unpacked")), "stale");
    }
    if (QTest::currentTestFailed())
        return;

    const UpdateResult r = f.run();
    QVERIFY2(r.ok, qPrintable(r.message));
    QVERIFY(r.message.isEmpty());

    QCOMPARE(readFile(f.installedExe()), f.newExe);
    QCOMPARE(readFile(f.installedManual()), f.newManual);
    QCOMPARE(QFile::permissions(f.installedExe()) & 0x7077, newExePerms);
    QCOMPARE(QFile::permissions(f.installedManual()) & 0x7077,
             manualInstalled ? oldManualPerms : rw_r__r__);

    // The updater's folder keeps the payloads and loses the unpacked copies.
    QStringList bundle{QStringLiteral("QuillboxUpdate"), QStringLiteral("file1.cup"),
                       QStringLiteral("file2.cup")};
    QStringList installed{QStringLiteral("Manual.pdf"), QStringLiteral("Quillbox")};
    if (oneFolder) {
        installed += bundle;
        bundle = installed;
    }
    bundle.sort();
    installed.sort();
    QCOMPARE(names(f.updater), bundle);
    QCOMPARE(names(f.installation), installed);
    // The payloads are neither moved nor changed.
    QCOMPARE(readFile(f.payload(1)), cup1);
    QCOMPARE(readFile(f.payload(2)), cup2);
}

void tst_UpdateSequence::failureLeavesInstallationAsItWas_data()
{
    QTest::addColumn<bool>("oneFolder");
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QStringList>("says");

    const QString notFound = QStringLiteral("Не найден файл обновления");
    const QString damaged = QStringLiteral("повреждён");
    const QString cannotReplace = QStringLiteral("Не удалось заменить файл");
    const QString file1 = QStringLiteral("file1.cup");
    const QString file2 = QStringLiteral("file2.cup");

    QTest::newRow("executable payload missing")
        << false << "remove:1" << QStringList{notFound, file1};
    QTest::newRow("manual payload missing") << false << "remove:2" << QStringList{notFound, file2};
    QTest::newRow("executable payload with a bad CRC")
        << false << "crc:1" << QStringList{damaged, file1};
    QTest::newRow("manual payload with a bad CRC")
        << false << "crc:2" << QStringList{damaged, file2};
    QTest::newRow("executable payload cut short")
        << false << "cut:1" << QStringList{damaged, QStringLiteral("обрезан"), file1};
    QTest::newRow("manual payload cut short")
        << false << "cut:2" << QStringList{damaged, QStringLiteral("обрезан"), file2};
    QTest::newRow("manual payload not gzip")
        << false << "plain:2" << QStringList{damaged, QStringLiteral("gzip"), file2};
    QTest::newRow("one folder, manual payload with a bad CRC")
        << true << "crc:2" << QStringList{damaged, file2};
    QTest::newRow("installation folder missing")
        << false << "no-folder"
        << QStringList{QStringLiteral("Папка установки"), QStringLiteral("не найдена")};
    QTest::newRow("installation path below a regular file")
        << false << "below-file" << QStringList{QStringLiteral("Папка установки")};
    QTest::newRow("installation path empty")
        << false << "empty-path" << QStringList{QStringLiteral("Папка установки")};
    QTest::newRow("installed executable cannot be replaced")
        << false << "folder:Quillbox"
        << QStringList{cannotReplace, QStringLiteral("Quillbox»"), QStringLiteral("папка")};
    QTest::newRow("installed manual cannot be replaced after the executable was")
        << false << "folder:Manual.pdf"
        << QStringList{cannotReplace, QStringLiteral("Manual.pdf»")};
    QTest::newRow("one folder, manual cannot be replaced after the executable was")
        << true << "folder:Manual.pdf" << QStringList{cannotReplace, QStringLiteral("Manual.pdf»")};
    QTest::newRow("old manual cannot be kept after the executable was replaced")
        << false << "folder:Manual.pdf.old"
        << QStringList{QStringLiteral("Не удалось сохранить прежний файл"),
                       QStringLiteral("Manual.pdf»")};
}

void tst_UpdateSequence::failureLeavesInstallationAsItWas()
{
    QFETCH(bool, oneFolder);
    QFETCH(QString, damage);
    QFETCH(QStringList, says);

    UpdateFixture f(oneFolder);
    QString folder = f.installation;
    const QString what = damage.section(u':', 0, 0);
    const QString arg = damage.section(u':', 1);
    if (what == u"remove") {
        QVERIFY(QFile::remove(f.payload(arg.toInt())));
    } else if (what == u"crc") {
        flipCrc(f.payload(arg.toInt()));
    } else if (what == u"cut") {
        truncateTo(f.payload(arg.toInt()), readFile(f.payload(arg.toInt())).size() / 2);
    } else if (what == u"plain") {
        writeFile(f.payload(arg.toInt()), f.newManual);
    } else if (what == u"no-folder") {
        folder = f.root.filePath(QStringLiteral("nowhere"));
    } else if (what == u"below-file") {
        folder = UpdateFixture::in(f.installedExe(), QStringLiteral("sub"));
    } else if (what == u"empty-path") {
        folder.clear();
    } else if (what == u"folder") {
        makeNonEmptyFolder(UpdateFixture::in(f.installation, arg));
    } else {
        QFAIL("unknown damage");
    }
    if (QTest::currentTestFailed())
        return;
    const Snapshot before = snapshot(f.root.path());

    const UpdateResult r = f.run(folder);
    QVERIFY(!r.ok);
    for (const QString& s : says)
        QVERIFY2(r.message.contains(s), qPrintable(r.message));
    QVERIFY2(r.message.endsWith(unchanged), qPrintable(r.message));

    // Byte for byte and bit for bit as before, and nothing left behind in either folder.
    const Snapshot after = snapshot(f.root.path());
    QCOMPARE(after.keys(), before.keys());
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        QVERIFY2(after.value(it.key()) == it.value(), qPrintable(it.key()));
    }
}

void tst_UpdateSequence::canBeRunAgainAfterFailure()
{
    UpdateFixture f(false);
    const QByteArray good = readFile(f.payload(2));
    flipCrc(f.payload(2));
    QVERIFY(!f.run().ok);
    QCOMPARE(readFile(f.installedExe()), f.oldExe);

    writeFile(f.payload(2), good);
    const UpdateResult r = f.run();
    QVERIFY2(r.ok, qPrintable(r.message));
    QCOMPARE(readFile(f.installedExe()), f.newExe);
    QCOMPARE(readFile(f.installedManual()), f.newManual);
}

void tst_UpdateSequence::fullDiskLeavesInstallationAsItWas_data()
{
    // The files are written in this order: Quillbox.unpacked and Manual.pdf.unpacked in the
    // updater's folder, then Quillbox.new and Manual.pdf.new in the installation. Each row
    // fills the disk just as one of them is begun: files may grow no further than `limit`.
    QTest::addColumn<bool>("oneFolder");
    QTest::addColumn<QString>("fullAt");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<bool>("goesThrough");

    const qint64 exe = UpdateFixture::newExeSize;
    const qint64 manual = UpdateFixture::newManualSize;
    QTest::newRow("first unpack, no room at all") << false << "Quillbox.unpacked" << 0LL << false;
    QTest::newRow("first unpack, room for half")
        << false << "Quillbox.unpacked" << exe / 2 << false;
    QTest::newRow("second unpack, one byte short")
        << false << "Manual.pdf.unpacked" << manual - 1 << false;
    QTest::newRow("staging the executable, one byte short")
        << false << "Quillbox.new" << exe - 1 << false;
    QTest::newRow("staging the manual, no room at all")
        << false << "Manual.pdf.new" << 0LL << false;
    QTest::newRow("one folder, staging the executable, one byte short")
        << true << "Quillbox.new" << exe - 1 << false;
    QTest::newRow("room for the largest file exactly")
        << false << "Quillbox.unpacked" << exe << true;
}

void tst_UpdateSequence::fullDiskLeavesInstallationAsItWas()
{
    QFETCH(bool, oneFolder);
    QFETCH(QString, fullAt);
    QFETCH(qint64, limit);
    QFETCH(bool, goesThrough);

    UpdateFixture f(oneFolder);
    const Snapshot before = snapshot(f.root.path());
    const auto out = RunInChild([&] {
        UpdateSequence sequence(f.updater, f.installation);
        bool limited = false;
        sequence.setBeforeWrite([&](const QString& path) {
            if (QFileInfo(path).fileName() == fullAt)
                limited = LimitFileSize(limit);
        });
        const UpdateResult r = sequence.run();
        return QByteArray(limited ? "+" : "-") + (r.ok ? "1" : "0") + r.message.toUtf8();
    });
    QVERIFY(out);
    QVERIFY2(out->startsWith('+'), "the limit never came into force");
    const bool ok = out->at(1) == '1';
    const QString message = QString::fromUtf8(out->mid(2));

    if (goesThrough) {
        QVERIFY2(ok, qPrintable(message));
        QCOMPARE(readFile(f.installedExe()), f.newExe);
        QCOMPARE(readFile(f.installedManual()), f.newManual);
        QCOMPARE(names(f.installation),
                 (QStringList{QStringLiteral("Manual.pdf"), QStringLiteral("Quillbox")}));
        QCOMPARE(names(f.updater),
                 (QStringList{QStringLiteral("QuillboxUpdate"), QStringLiteral("file1.cup"),
                              QStringLiteral("file2.cup")}));
        return;
    }

    QVERIFY(!ok);
    // It names the file it could not write, and why, in the user's words.
    const QString folder = fullAt.endsWith(u".new") ? f.installation : f.updater;
    QVERIFY2(message.contains(QDir::toNativeSeparators(UpdateFixture::in(folder, fullAt))),
             qPrintable(message));
    QVERIFY2(message.contains(QStringLiteral("превышен допустимый размер файла")),
             qPrintable(message));
    QVERIFY2(message.endsWith(unchanged), qPrintable(message));

    // Byte for byte as before; no part-written or temporary file left in either folder.
    const Snapshot after = snapshot(f.root.path());
    QCOMPARE(after.keys(), before.keys());
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        QVERIFY2(after.value(it.key()) == it.value(), qPrintable(it.key()));
}

void tst_UpdateSequence::unchangeableInstallationIsLeftIntact_data()
{
    QTest::addColumn<UnchangeableInstallation::Means>("means");
    QTest::newRow("immutable folder") << UnchangeableInstallation::Means::Immutable;
    QTest::newRow("root's folder, updated by a user")
        << UnchangeableInstallation::Means::OwnedByRoot;
}

void tst_UpdateSequence::unchangeableInstallationIsLeftIntact()
{
    QFETCH(UnchangeableInstallation::Means, means);
    UpdateFixture f(false);
    UnchangeableInstallation protection(f, means);
    if (!protection.unavailable().isEmpty())
        QSKIP(qPrintable(protection.unavailable()));
    const Snapshot before = snapshot(f.root.path());

    const UpdateResult r = protection.asUser([&] { return f.run(); });
    QVERIFY(!r.ok);
    const QString staged = UpdateFixture::in(f.installation, QStringLiteral("Quillbox.new"));
    QVERIFY2(
        r.message.startsWith(QStringLiteral("Не удалось записать новый файл «%1»: нет доступа.")
                                 .arg(QDir::toNativeSeparators(staged))),
        qPrintable(r.message));
    QVERIFY2(r.message.endsWith(unchanged), qPrintable(r.message));
    QVERIFY(snapshot(f.root.path()) == before);
}

QTEST_GUILESS_MAIN(tst_UpdateSequence)
#include "tst_UpdateSequence.moc"
