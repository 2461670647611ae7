/*
 * Runs the update over temporary fixture folders and checks that it ends either with the new
 * program and manual, or with a failure message that agrees with what is on disk. The tests are
 * largely table-driven: a _data slot describes the damage, and its namesake builds an
 * UpdateFixture, applies the damage, runs the update and compares. Faults come from damaged
 * payloads, DurableFile's static fault hook, a file size limit, a refusing disk or a protected
 * installation. Steps the test process could not undo in itself, such as SIGKILL or becoming
 * another user, happen in a child that answers with bytes. Where nothing may change, the snapshot
 * is taken after the damage and before the run, so the damage belongs to the expected state.
 */
#include "DurableFile.h"
#include "FileFaults.h"
#include "UpdateSequence.h"
#include "UpdaterTestFiles.h"

#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <csignal>
#include <optional>

using namespace UpdaterTestFiles;

// Registers the enum with Qt's meta-type system, through which a test column and QFETCH pass their
// values. It stays at global scope because the macro specialises a Qt template.
Q_DECLARE_METATYPE(UnchangeableInstallation::Means)

namespace {

// The closing sentence of a failure that changed nothing. Tests match it with endsWith, so a
// message that adds something after it, such as a note about a backup, does not pass.
const QString unchanged = QStringLiteral("Установленная программа оставлена без изменений.");

// Turns an installed file's name into a folder with a file in it: a replacement that
// fails for root too, which ignores permission bits.
void makeNonEmptyFolder(const QString& path)
{
    // An installed file has to go first, since mkpath cannot make a folder where a file has the
    // name. A name not in use yet, such as Manual.pdf.old, skips this.
    if (QFileInfo(path).isFile())
        QVERIFY(QFile::remove(path));
    // A failing QVERIFY returns from this helper alone, not from the test, so the caller has to
    // ask QTest::currentTestFailed() before it goes on.
    QVERIFY(QDir().mkpath(path));
    // With a file inside, the folder also withstands a plain rmdir, which would quietly clear an
    // empty one out of the way.
    writeFile(QDir(path).filePath(QStringLiteral("keep.txt")), "do not lose me");
}

// The update run here, or in a child as an ordinary user, for whom permission bits count.
UpdateResult runUpdate(UpdateFixture& f, bool asUser)
{
    if (!asUser)
        return f.run();
    // The files change hands while the process still has its own rights. The child gives those up
    // in become(), and an ordinary user cannot give files away.
    if (!OrdinaryUser::handOver(f.root.path()))
        return {false, QStringLiteral("the files could not be handed to an ordinary user")};
    // The change of user ends with the child, so the test process keeps its rights for the checks
    // and for later rows. The result is packed into bytes: '1' or '0' for ok, then the message in
    // UTF-8. A lone "!" says the user could not be changed, and cannot be confused with a result.
    const auto out = RunInChild([&] {
        if (!OrdinaryUser::become())
            return QByteArray("!");
        const UpdateResult r = f.run();
        return QByteArray(r.ok ? "1" : "0") + r.message.toUtf8();
    });
    // No value means the child did not answer. Both cases come back as a failed result, so the
    // caller's QVERIFY2 prints the reason instead of the test passing without a run.
    if (!out || out->startsWith('!'))
        return {false, QStringLiteral("the update could not run as an ordinary user")};
    // at(0) is within bounds because the child sends at least the one digit. "1" gives ok with an
    // empty message; "0" followed by text gives a failure with that text.
    return {out->at(0) == '1', QString::fromUtf8(out->mid(1))};
}

const QString ioError = QStringLiteral("ошибка ввода-вывода (диск неисправен или отключён)");

} // namespace

// QTest fills the table from the _data slot, then calls the namesake once per row. The slots that
// run an update build their own fixture, so rows do not depend on each other. The fault hook could
// outlive a row: a test that sets it in this process clears it straight after the run, with no
// QVERIFY between the two that could return early and leave it set.
class tst_UpdateSequence : public QObject {
    Q_OBJECT
private slots:
    void fileNames();
    void replacesBothFiles_data();
    void replacesBothFiles();
    void failureLeavesInstallationAsItWas_data();
    void failureLeavesInstallationAsItWas();
    void canBeRunAgainAfterFailure();
    void killedAfterASwapThenFailing_data();
    void killedAfterASwapThenFailing();
    void finishedUpdateLeftoverIsRemoved_data();
    void finishedUpdateLeftoverIsRemoved();
    void refusedPutBackKeepsOneVersion_data();
    void refusedPutBackKeepsOneVersion();
    void failedSyncLeavesInstallationAsItWas_data();
    void failedSyncLeavesInstallationAsItWas();
    void nothingInstalledChangesBeforeBothPayloadsAreChecked_data();
    void nothingInstalledChangesBeforeBothPayloadsAreChecked();
    void fullDiskLeavesInstallationAsItWas_data();
    void fullDiskLeavesInstallationAsItWas();
    void unchangeableInstallationIsLeftIntact_data();
    void unchangeableInstallationIsLeftIntact();
};

// The suffix belongs to the platform's name for the program. The other tests here spell the name
// without it.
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
    // When false, the manual is removed before the run, and the new one is expected with rw_r__r__
    // whatever oldManualPerms says.
    QTest::addColumn<bool>("manualInstalled");
    // Names an interrupted run may leave; a ".unpacked" one lies in the updater's folder.
    QTest::addColumn<QStringList>("leftovers");
    // What the executable must have afterwards. It differs from oldExePerms in one row, where the
    // old file could not be executed.
    QTest::addColumn<QFile::Permissions>("newExePerms");
    QTest::addColumn<bool>("asUser");

    const QStringList none;
    // Six names for the installation and two for the updater's folder. The test makes the two that
    // end in ".old" as hard links to the installed files, and the rest as read-only files with
    // stale content.
    const QStringList all{
        QStringLiteral("Quillbox.old"),        QStringLiteral("Quillbox.new"),
        QStringLiteral("Manual.pdf.old"),      QStringLiteral("Manual.pdf.new"),
        QStringLiteral("Quillbox.new.part"),   QStringLiteral("Manual.pdf.old.part"),
        QStringLiteral("Manual.pdf.unpacked"), QStringLiteral("Quillbox.unpacked.part")};
    QTest::newRow("two folders") << false << rwxr_xr_x << rw_r__r__ << true << none << rwxr_xr_x
                                 << false;
    QTest::newRow("one folder") << true << rwxr_xr_x << rw_r__r__ << true << none << rwxr_xr_x
                                << false;
    // The new files take over the permissions of the ones they replace: 0700 and 0600 must not
    // widen to the usual 0755 and 0644.
    QTest::newRow("private executable and manual keep their permissions")
        << false << (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)
        << (QFile::ReadOwner | QFile::WriteOwner) << true << none
        << (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner) << false;
    // Permissions are not carried over blindly: 0644 on the old program becomes 0755, while the
    // manual in the same row stays 0644.
    QTest::newRow("executable without execute bits gets them")
        << false << rw_r__r__ << rw_r__r__ << true << none << rwxr_xr_x << false;
    QTest::newRow("manual missing is installed")
        << false << rwxr_xr_x << rw_r__r__ << false << none << rwxr_xr_x << false;
    QTest::newRow("leftovers of an interrupted run")
        << false << rwxr_xr_x << rw_r__r__ << true << all << rwxr_xr_x << false;
    QTest::newRow("leftovers of an interrupted run, one folder")
        << true << rwxr_xr_x << rw_r__r__ << true << all << rwxr_xr_x << false;
    // Root may write over a read-only file, so a run as root cannot tell whether leftovers are
    // removed or just opened for writing. An ordinary user's run fails unless they are removed.
    QTest::newRow("leftovers of an interrupted run, as an ordinary user")
        << false << rwxr_xr_x << rw_r__r__ << true << all << rwxr_xr_x << true;
    QTest::newRow("leftovers of an interrupted run, one folder, as an ordinary user")
        << true << rwxr_xr_x << rw_r__r__ << true << all << rwxr_xr_x << true;
    // Killed while the old file was copied to its backup name, where there are no hard
    // links; a run that links its backup never writes that name, so only the removal of
    // leftovers clears it.
    QTest::newRow("a lone part file of a backup")
        << false << rwxr_xr_x << rw_r__r__ << true
        << QStringList{QStringLiteral("Quillbox.old.part")} << rwxr_xr_x << false;
    QTest::newRow("as an ordinary user")
        << false << rwxr_xr_x << rw_r__r__ << true << none << rwxr_xr_x << true;
}

void tst_UpdateSequence::replacesBothFiles()
{
    QFETCH(bool, oneFolder);
    QFETCH(QFile::Permissions, oldExePerms);
    QFETCH(QFile::Permissions, oldManualPerms);
    QFETCH(bool, manualInstalled);
    QFETCH(QStringList, leftovers);
    QFETCH(QFile::Permissions, newExePerms);
    QFETCH(bool, asUser);

    UpdateFixture f(oneFolder);
    QVERIFY(QFile::setPermissions(f.installedExe(), oldExePerms));
    // Done before a row's manual is taken away below, because setPermissions fails on a file that
    // is not there.
    QVERIFY(QFile::setPermissions(f.installedManual(), oldManualPerms));
    if (!manualInstalled)
        QVERIFY(QFile::remove(f.installedManual()));
    // Kept from before the run, to show at the end that the payloads were read and not consumed.
    const QByteArray cup1 = readFile(f.payload(1));
    const QByteArray cup2 = readFile(f.payload(2));
    for (const QString& name : leftovers) {
        // Matches the end of the name, so "Quillbox.old.part" is not taken for a backup and goes
        // on to be written as a stale file. chopped(4) drops ".old": "Quillbox.old" gives
        // "Quillbox".
        if (name.endsWith(QStringLiteral(".old"))) {
            // A backup not yet swapped in: a second name of the installed file, as a run
            // killed between the two leaves it.
            const QString installed = UpdateFixture::in(f.installation, name.chopped(4));
            // link() returns 0 on success. The two names then share one file, so writing into the
            // installed file, rather than renaming a new one over it, would change the backup as
            // well.
            QCOMPARE(::link(QFile::encodeName(installed).constData(),
                            QFile::encodeName(UpdateFixture::in(f.installation, name)).constData()),
                     0);
            continue;
        }
        // Read-only, as a crash may leave them: a user may not write over them, only remove
        // them from a folder of his own.
        const auto readOnly = QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther;
        // Looks anywhere in the name, not just at its end, so that "Quillbox.unpacked.part" goes
        // to the updater's folder too.
        const bool unpacked = name.contains(QStringLiteral(".unpacked"));
        writeFile(UpdateFixture::in(unpacked ? f.updater : f.installation, name), "stale",
                  readOnly);
    }
    // A check that fails inside a helper ends the helper and not this test. Without this the
    // update would run over a fixture that was only half set up.
    if (QTest::currentTestFailed())
        return;

    const UpdateResult r = runUpdate(f, asUser);
    QVERIFY2(r.ok, qPrintable(r.message));
    QVERIFY(r.message.isEmpty());

    QCOMPARE(readFile(f.installedExe()), f.newExe);
    QCOMPARE(readFile(f.installedManual()), f.newManual);
    // QFile::permissions also reports what the current user may do, in the 0x0700 bits, and that
    // depends on who runs the test. The mask keeps owner, group and others: 0755 seen by its owner
    // reads 0x7755 and becomes 0x7055.
    QCOMPARE(QFile::permissions(f.installedExe()) & 0x7077, newExePerms);
    QCOMPARE(QFile::permissions(f.installedManual()) & 0x7077,
             manualInstalled ? oldManualPerms : rw_r__r__);

    // The updater's folder keeps the payloads and loses the unpacked copies.
    QStringList bundle{QStringLiteral("QuillboxUpdate"), QStringLiteral("file1.cup"),
                       QStringLiteral("file2.cup")};
    QStringList installed{QStringLiteral("Manual.pdf"), QStringLiteral("Quillbox")};
    // In one folder both listings see the same five files. The comparison below is of whole lists,
    // so a leftover under some other name fails it as surely as a missing file does.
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
    // One or more damages separated by commas, each "kind:argument" or just "kind". The argument
    // is a payload number or a file name in the installation.
    QTest::addColumn<QString>("damage");
    // Fragments that must all occur in the message, in no set order.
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
    // The path runs through the installed program as if it were a folder, so it fails as "not a
    // directory" rather than as a plain missing name.
    QTest::newRow("installation path below a regular file")
        << false << "below-file" << QStringList{QStringLiteral("Папка установки")};
    // To QDir an empty path means the current folder. The update has to refuse it rather than
    // install wherever the process happens to stand.
    QTest::newRow("installation path empty")
        << false << "empty-path" << QStringList{QStringLiteral("Папка установки")};
    // The closing quote pins down the end of the name: "Quillbox»" does not match a message about
    // "Quillbox.new»" or "Quillbox.old»".
    QTest::newRow("installed executable cannot be replaced")
        << false << "folder:Quillbox"
        << QStringList{cannotReplace, QStringLiteral("Quillbox»"), QStringLiteral("папка")};
    // The manual is swapped second, so by the time it fails the new program already has its name,
    // and the old one has to be brought back.
    QTest::newRow("installed manual cannot be replaced after the executable was")
        << false << "folder:Manual.pdf"
        << QStringList{cannotReplace, QStringLiteral("Manual.pdf»")};
    QTest::newRow("one folder, manual cannot be replaced after the executable was")
        << true << "folder:Manual.pdf" << QStringList{cannotReplace, QStringLiteral("Manual.pdf»")};
    // There is no old program to bring back. Rolling back means removing the new one, since the
    // snapshot was taken with no Quillbox installed.
    QTest::newRow("executable not installed yet, manual cannot be replaced")
        << false << "not-installed:Quillbox,folder:Manual.pdf"
        << QStringList{cannotReplace, QStringLiteral("Manual.pdf»")};
    // The folder blocks the backup name and not the manual itself, so the run fails a step
    // earlier, at keeping the old file, and the message differs.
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
    // "not-installed:Quillbox,folder:Manual.pdf" is two damages, applied in that order.
    // section(':', 1) takes what follows the first colon, and gives an empty string for a kind
    // without an argument, such as "no-folder".
    for (const QString& one : damage.split(u',')) {
        const QString what = one.section(u':', 0, 0);
        const QString arg = one.section(u':', 1);
        if (what == u"remove") {
            QVERIFY(QFile::remove(f.payload(arg.toInt())));
        } else if (what == u"crc") {
            flipCrc(f.payload(arg.toInt()));
        } else if (what == u"cut") {
            truncateTo(f.payload(arg.toInt()), readFile(f.payload(arg.toInt())).size() / 2);
        } else if (what == u"plain") {
            // The manual's own bytes, not compressed: the payload is whole but is not an archive.
            writeFile(f.payload(arg.toInt()), f.newManual);
        } else if (what == u"no-folder") {
            folder = f.root.filePath(QStringLiteral("nowhere"));
        } else if (what == u"below-file") {
            folder = UpdateFixture::in(f.installedExe(), QStringLiteral("sub"));
        } else if (what == u"empty-path") {
            folder.clear();
        } else if (what == u"folder") {
            makeNonEmptyFolder(UpdateFixture::in(f.installation, arg));
        } else if (what == u"not-installed") {
            QVERIFY(QFile::remove(UpdateFixture::in(f.installation, arg)));
        } else {
            // Catches a misspelt row, which would otherwise run over an undamaged fixture and fail
            // further on with a misleading message.
            QFAIL("unknown damage");
        }
    }
    if (QTest::currentTestFailed())
        return;
    // Taken after the damage, so a folder put in a file's place, or a removed payload, is part of
    // what must still be there afterwards.
    const Snapshot before = snapshot(f.root.path());

    const UpdateResult r = f.run(folder);
    QVERIFY(!r.ok);
    for (const QString& s : says)
        QVERIFY2(r.message.contains(s), qPrintable(r.message));
    QVERIFY2(r.message.endsWith(unchanged), qPrintable(r.message));

    // Byte for byte and bit for bit as before, and nothing left behind in either folder.
    compareSnapshots(snapshot(f.root.path()), before);
}

void tst_UpdateSequence::canBeRunAgainAfterFailure()
{
    UpdateFixture f(false);
    const QByteArray good = readFile(f.payload(2));
    flipCrc(f.payload(2));
    QVERIFY(!f.run().ok);
    // The first run must not have installed the program on its own, although the program's payload
    // was sound.
    QCOMPARE(readFile(f.installedExe()), f.oldExe);

    // Mends the payload and nothing else, so anything the failed run left in the way would show up
    // in the second run.
    writeFile(f.payload(2), good);
    const UpdateResult r = f.run();
    QVERIFY2(r.ok, qPrintable(r.message));
    QCOMPARE(readFile(f.installedExe()), f.newExe);
    QCOMPARE(readFile(f.installedManual()), f.newManual);
}

void tst_UpdateSequence::killedAfterASwapThenFailing_data()
{
    QTest::addColumn<bool>("oneFolder");
    // "executable" or "both". The manual is swapped after the program, so there is no row for the
    // manual alone.
    QTest::addColumn<QString>("killedOnce"); // which new files had taken their names
    QTest::addColumn<QString>("next");       // what makes the next run fail
    // The whole message; {U} stands for the updater's folder, {P} for the installation.
    QTest::addColumn<QString>("says");
    // True when the failing run must bring back both old files, false when it cannot and must
    // leave the half-updated state exactly as it found it.
    QTest::addColumn<bool>("oldBack"); // else nothing at all may change

    const QString dataRefused =
        QStringLiteral("Не удалось записать новый файл «{P}/Manual.pdf.new»: ошибка ввода-вывода "
                       "(диск неисправен или отключён).\n\n");
    const QString damaged = QStringLiteral(
        "Файл обновления «{U}/file2.cup» повреждён: данные повреждены (не сходится контрольная "
        "сумма или структура архива).\n\n");
    const QString exeBack = QStringLiteral(
        "Предыдущее обновление было прервано: прежний файл «{P}/Quillbox» возвращён на место.");
    const QString manualBack = QStringLiteral(
        "Предыдущее обновление было прервано: прежний файл «{P}/Manual.pdf» возвращён на место.");

    QTest::newRow("executable swapped, then the new manual's data refused")
        << false << "executable"
        << "manual data" << dataRefused + exeBack << true;
    QTest::newRow("executable swapped, then a damaged manual payload")
        << false << "executable"
        << "damaged payload" << damaged + exeBack << true;
    // One line for each file brought back, the program's first.
    QTest::newRow("both swapped, then the new manual's data refused")
        << false << "both"
        << "manual data" << dataRefused + exeBack + u'\n' + manualBack << true;
    QTest::newRow("one folder, executable swapped, then the new manual's data refused")
        << true << "executable"
        << "manual data" << dataRefused + exeBack << true;
    // The old program cannot be put back, so the message has no separate cause before it: the
    // refusal is the failure, and it names the copy the user still has.
    QTest::newRow("executable swapped, then an immutable installation")
        << false << "executable"
        << "immutable"
        << QStringLiteral("Не удалось вернуть прежний файл «{P}/Quillbox»: нет доступа. Его копия "
                          "сохранена как «{P}/Quillbox.old».")
        << false;
}

void tst_UpdateSequence::killedAfterASwapThenFailing()
{
    // A run killed once a new file had taken the installed name leaves the old one only under
    // its backup name. The next run must not take it for a leftover: when that run fails, the
    // old program and manual are what is installed, and the message says so truly.
    QFETCH(bool, oneFolder);
    QFETCH(QString, killedOnce);
    QFETCH(QString, next);
    QFETCH(QString, says);
    QFETCH(bool, oldBack);

    UpdateFixture f(oneFolder);
    const QByteArray goodManualPayload = readFile(f.payload(2));
    // The kill has to happen in a child. SIGKILL cannot be caught, so no destructor or rollback
    // runs, and the disk is left as a real crash of the process would leave it.
    const auto killed = RunInChild([&] {
        DurableFile::setFaultHook([&](DurableFile::Step step, const QString& path) {
            // The moment is recognised by what is installed, not by counting calls. For
            // "executable" the kill comes at the sync where the program is new and the manual
            // still old. For "both" that sync does not match, and the kill comes at the later one,
            // where both are new.
            const bool exeNew = readFile(f.installedExe()) == f.newExe;
            const bool manualNew = readFile(f.installedManual()) == f.newManual;
            // The folder's sync right after the rename, before anything else happens.
            if (step == DurableFile::Step::SyncFolder && path == f.installation && exeNew &&
                manualNew == (killedOnce == u"both"))
                ::raise(SIGKILL);
            // 0 means no fault, and the step goes ahead.
            return 0;
        });
        f.run();
        // Reached if the moment did not come. A value in `killed` is therefore the failure, and
        // its absence is what the test wants.
        return QByteArray("not killed");
    });
    QVERIFY2(!killed, "the first run was never killed");
    QCOMPARE(readFile(f.installedExe()), f.newExe);

    // Created after the killed run, which has to be able to change the installation, and reset
    // before the mended run, which has to as well. Hence an optional and not a plain local.
    std::optional<UnchangeableInstallation> protection;
    if (next == u"damaged payload") {
        flipCrc(f.payload(2));
    } else if (next == u"immutable") {
        protection.emplace(f, UnchangeableInstallation::Means::Immutable);
        if (!protection->unavailable().isEmpty())
            QSKIP(qPrintable(protection->unavailable()));
    }
    if (QTest::currentTestFailed())
        return;
    // This is the half-updated state. It is compared in the row where the old files cannot come
    // back.
    const Snapshot before = snapshot(f.root.path());
    // Set for the rows of the other kinds too, where it answers 0 throughout. The new manual's
    // data is synced under its ".part" name, before it becomes Manual.pdf.new, so that is the name
    // to match.
    DurableFile::setFaultHook([&](DurableFile::Step step, const QString& path) {
        return next == u"manual data" && step == DurableFile::Step::SyncData &&
                       QFileInfo(path).fileName() == u"Manual.pdf.new.part"
                   ? EIO
                   : 0;
    });
    const UpdateResult r = f.run();
    // The hook holds references to locals of this test and must not outlive them. The mended run
    // below must not meet it either.
    DurableFile::setFaultHook({});
    QVERIFY(!r.ok);
    if (oldBack) {
        QVERIFY2(readFile(f.installedExe()) == f.oldExe, "the old program is not installed");
        QVERIFY2(readFile(f.installedManual()) == f.oldManual, "the old manual is not installed");
        QVERIFY(QFileInfo(f.installedExe()).isExecutable());
    } else {
        compareSnapshots(snapshot(f.root.path()), before);
    }
    QCOMPARE(r.message,
             QString(says)
                 .replace(QStringLiteral("{U}"), QDir::toNativeSeparators(f.updater))
                 .replace(QStringLiteral("{P}"), QDir::toNativeSeparators(f.installation)));

    // Mended, the next run goes through and leaves only the installed files.
    protection.reset();
    // Harmless where the payload was not damaged: the same bytes are written again.
    writeFile(f.payload(2), goodManualPayload);
    const UpdateResult mended = f.run();
    QVERIFY2(mended.ok, qPrintable(mended.message));
    QCOMPARE(readFile(f.installedExe()), f.newExe);
    QCOMPARE(readFile(f.installedManual()), f.newManual);
    QStringList installed{QStringLiteral("Manual.pdf"), QStringLiteral("Quillbox")};
    if (oneFolder)
        installed << QStringLiteral("QuillboxUpdate") << QStringLiteral("file1.cup")
                  << QStringLiteral("file2.cup");
    installed.sort();
    QCOMPARE(names(f.installation), installed);
}

void tst_UpdateSequence::fullDiskLeavesInstallationAsItWas_data()
{
    // The files are written in this order: Quillbox.unpacked and Manual.pdf.unpacked in the
    // updater's folder, then Quillbox.new and Manual.pdf.new in the installation, and where
    // the file system has no hard links, copies of the old files as Quillbox.old and
    // Manual.pdf.old just before each is replaced. Each row fills the disk just as one of
    // them is begun: files may grow no further than `limit`.
    QTest::addColumn<bool>("oneFolder");
    // The name given to the beforeWrite callback when the limit is to start. Files finished
    // earlier are not affected, so a limit smaller than they are can still single out this one.
    QTest::addColumn<QString>("fullAt");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<bool>("hardLinks");
    QTest::addColumn<bool>("goesThrough");

    const qint64 exe = UpdateFixture::newExeSize;
    const qint64 manual = UpdateFixture::newManualSize;
    // The column is qint64 and QTest checks the type of a value against its column, hence 0LL: a
    // plain 0 would be an int and be rejected.
    QTest::newRow("first unpack, no room at all")
        << false << "Quillbox.unpacked" << 0LL << true << false;
    QTest::newRow("first unpack, room for half")
        << false << "Quillbox.unpacked" << exe / 2 << true << false;
    QTest::newRow("second unpack, one byte short")
        << false << "Manual.pdf.unpacked" << manual - 1 << true << false;
    // Quillbox.unpacked, of the same size, was finished before the limit started, so it is the
    // staged copy that lacks its last byte.
    QTest::newRow("staging the executable, one byte short")
        << false << "Quillbox.new" << exe - 1 << true << false;
    QTest::newRow("staging the manual, no room at all")
        << false << "Manual.pdf.new" << 0LL << true << false;
    QTest::newRow("one folder, staging the executable, one byte short")
        << true << "Quillbox.new" << exe - 1 << true << false;
    // The limit applies to each file and not to their sum, so room for the largest lets the rest
    // through as well. Together with the "one byte short" rows this tests the boundary from both
    // sides.
    QTest::newRow("room for the largest file exactly")
        << false << "Quillbox.unpacked" << exe << true << true;
    // The old files are 150 and 40 KiB.
    QTest::newRow("no hard links, copy of the old executable cut at half")
        << false << "Quillbox.old" << 75LL * 1024 << false << false;
    // 20 KiB is half of the old manual. The program is already new at this point, so the failed
    // copy must also undo the first swap.
    QTest::newRow("no hard links, copy of the old manual cut after the executable was replaced")
        << false << "Manual.pdf.old" << 20LL * 1024 << false << false;
    QTest::newRow("no hard links, room for the largest file exactly")
        << false << "Quillbox.unpacked" << exe << false << true;
}

void tst_UpdateSequence::fullDiskLeavesInstallationAsItWas()
{
    QFETCH(bool, oneFolder);
    QFETCH(QString, fullAt);
    QFETCH(qint64, limit);
    QFETCH(bool, hardLinks);
    QFETCH(bool, goesThrough);

    UpdateFixture f(oneFolder);
    const Snapshot before = snapshot(f.root.path());
    // The size limit and the hook stay in the child, so the test process can go on writing files.
    const auto out = RunInChild([&] {
        if (!hardLinks) {
            DurableFile::setFaultHook([](DurableFile::Step step, const QString&) {
                // EPERM is what link() answers on a file system without hard links. The run then
                // falls back to copying the old files, which is what makes the ".old" rows write
                // anything.
                return step == DurableFile::Step::HardLink ? EPERM : 0;
            });
        }
        UpdateSequence sequence(f.updater, f.installation);
        bool limited = false;
        sequence.setBeforeWrite([&](const QString& path) {
            if (QFileInfo(path).fileName() == fullAt)
                limited = LimitFileSize(limit);
        });
        const UpdateResult r = sequence.run();
        // Two flags, then the text: "+1" is a run that finished under the limit, "+0" plus a
        // message one that failed under it. The message therefore starts at index 2.
        return QByteArray(limited ? "+" : "-") + (r.ok ? "1" : "0") + r.message.toUtf8();
    });
    QVERIFY(out);
    // If no file named fullAt was begun, or the limit could not be set, the row would prove
    // nothing about a full disk.
    QVERIFY2(out->startsWith('+'), "the limit never came into force");
    const bool ok = out->at(1) == '1';
    const QString message = QString::fromUtf8(out->mid(2));

    if (goesThrough) {
        QVERIFY2(ok, qPrintable(message));
        QCOMPARE(readFile(f.installedExe()), f.newExe);
        QCOMPARE(readFile(f.installedManual()), f.newManual);
        // The rows that go through use two folders, so the listings are written out for that case.
        // A one-folder row would need the joined list.
        QCOMPARE(names(f.installation),
                 (QStringList{QStringLiteral("Manual.pdf"), QStringLiteral("Quillbox")}));
        QCOMPARE(names(f.updater),
                 (QStringList{QStringLiteral("QuillboxUpdate"), QStringLiteral("file1.cup"),
                              QStringLiteral("file2.cup")}));
        return;
    }

    QVERIFY(!ok);
    // It names the file it could not write, and why, in the user's words.
    const QString folder = fullAt.contains(u".unpacked") ? f.updater : f.installation;
    QVERIFY2(message.contains(QDir::toNativeSeparators(UpdateFixture::in(folder, fullAt))),
             qPrintable(message));
    QVERIFY2(message.contains(QStringLiteral("превышен допустимый размер файла")),
             qPrintable(message));
    QVERIFY2(message.endsWith(unchanged), qPrintable(message));

    // Byte for byte as before; no part-written or temporary file left in either folder.
    compareSnapshots(snapshot(f.root.path()), before);
}

void tst_UpdateSequence::finishedUpdateLeftoverIsRemoved_data()
{
    QTest::addColumn<bool>("payloadMissing");
    QTest::addColumn<QString>("says"); // {U} stands for the updater's folder
    QTest::newRow("then a run that finishes") << false << QString();
    QTest::newRow("then a run without the first payload")
        << true
        << QStringLiteral("Не найден файл обновления «{U}/file1.cup».\n\nПредыдущее обновление "
                          "было завершено: установленная им программа оставлена без изменений.");
}

void tst_UpdateSequence::finishedUpdateLeftoverIsRemoved()
{
    // An update killed between the removals of its two backups: wholly new, with the old
    // manual left under its backup name. It must not come back beside the new program.
    QFETCH(bool, payloadMissing);
    QFETCH(QString, says);
    UpdateFixture f(false);
    QVERIFY(f.run().ok);
    // The leftover is planted by hand after a complete update. Manual.pdf.old without Quillbox.old
    // is the mark of a finished update: the run must discard it. Where the program's backup is
    // there too, as in refusedPutBackKeepsOneVersion, a failing run brings the old files back
    // instead.
    writeFile(UpdateFixture::in(f.installation, QStringLiteral("Manual.pdf.old")), f.oldManual);
    if (payloadMissing)
        QVERIFY(QFile::remove(f.payload(1)));

    const UpdateResult r = f.run();
    // The same state goes through two endings: a second update over files that are already new, or
    // a failure that must still clear the leftover away.
    QCOMPARE(r.ok, !payloadMissing);
    QCOMPARE(r.message, says.replace(QStringLiteral("{U}"), QDir::toNativeSeparators(f.updater)));
    QCOMPARE(readFile(f.installedExe()), f.newExe);
    QCOMPARE(readFile(f.installedManual()), f.newManual);
    QCOMPARE(names(f.installation),
             (QStringList{QStringLiteral("Manual.pdf"), QStringLiteral("Quillbox")}));
}

void tst_UpdateSequence::refusedPutBackKeepsOneVersion_data()
{
    QTest::addColumn<bool>("payloadMissing"); // in the next run
    QTest::newRow("then a run that finishes") << false;
    QTest::newRow("then a run without the first payload") << true;
}

void tst_UpdateSequence::refusedPutBackKeepsOneVersion()
{
    // A run that fails once both files are swapped, on a disk that then refuses to put the
    // old manual back: the old program must not go back alone beside the new manual, nor
    // leave the manual's backup alone for the next run to take for a finished update's.
    QFETCH(bool, payloadMissing);
    UpdateFixture f(false);
    bool refused = false;
    // Two faults in one hook. The first folder sync seen with the new manual in place fails once,
    // which makes the swap of the manual fail. After that `refused` lets the rollback's syncs
    // through, and putting back Manual.pdf.old is what fails. Putting the program back would be
    // allowed, so if it stays new, that is the update's own decision.
    DurableFile::setFaultHook([&](DurableFile::Step step, const QString& path) {
        if (step == DurableFile::Step::PutBack)
            return QFileInfo(path).fileName() == u"Manual.pdf.old" ? EIO : 0;
        if (step != DurableFile::Step::SyncFolder || refused ||
            readFile(f.installedManual()) != f.newManual)
            return 0;
        refused = true;
        return EIO;
    });
    const UpdateResult r = f.run();
    DurableFile::setFaultHook({});
    QVERIFY(!r.ok);
    // Three parts: what failed, the manual that could not be put back, and the program left as it
    // is so that versions do not mix. Both copies are named.
    QCOMPARE(r.message,
             QStringLiteral(
                 "Не удалось заменить файл «{P}/Manual.pdf»: ошибка ввода-вывода (диск неисправен "
                 "или отключён).\n\nНе удалось вернуть прежний файл «{P}/Manual.pdf»: ошибка "
                 "ввода-вывода (диск неисправен или отключён). Его копия сохранена как "
                 "«{P}/Manual.pdf.old».\nПрежний файл «{P}/Quillbox» не возвращён, чтобы не "
                 "смешивать версии: его копия сохранена как «{P}/Quillbox.old».")
                 .replace(QStringLiteral("{P}"), QDir::toNativeSeparators(f.installation)));
    QCOMPARE(readFile(f.installedExe()), f.newExe);
    QCOMPARE(readFile(f.installedManual()), f.newManual);

    if (payloadMissing)
        QVERIFY(QFile::remove(f.payload(1)));
    // The hook is gone, so the backups can be used now. With a payload missing, both old files
    // come back; with both payloads there, both files end up new. Neither ending may mix versions
    // or keep a backup.
    const UpdateResult next = f.run();
    QCOMPARE(next.ok, !payloadMissing);
    QCOMPARE(readFile(f.installedExe()), payloadMissing ? f.oldExe : f.newExe);
    QCOMPARE(readFile(f.installedManual()), payloadMissing ? f.oldManual : f.newManual);
    QCOMPARE(names(f.installation),
             (QStringList{QStringLiteral("Manual.pdf"), QStringLiteral("Quillbox")}));
}

void tst_UpdateSequence::failedSyncLeavesInstallationAsItWas_data()
{
    // Which sync the disk refuses: the data of a file about to take its name, or a folder
    // whose names have just changed, told apart by what the folders hold at that moment;
    // with a "+", every folder sync from then on, those of the rollback too.
    QTest::addColumn<bool>("oneFolder");
    // "data:" and a file name, or "folder:" and a stage of the run, with an optional "+" at the
    // end. The test takes it apart below.
    QTest::addColumn<QString>("refused");
    QTest::addColumn<int>("error");
    // The whole message; {U} stands for the updater's folder, {P} for the installation.
    QTest::addColumn<QString>("says");
    // The disk's own sync answers with the error; else the step is refused before it is tried.
    QTest::addColumn<bool>("byDisk");

    // The usual ending of a message here: the cause in words, an empty line, then the assurance
    // that nothing changed. Rows with a "+" or another error spell out their own.
    const QString eio = QStringLiteral(": ошибка ввода-вывода (диск неисправен или отключён).\n\n"
                                       "Установленная программа оставлена без изменений.");
    const QString unpackExe = QStringLiteral(
        "Не удалось распаковать файл обновления «{U}/file1.cup» в «{U}/Quillbox.unpacked»");
    const QString unpackManual = QStringLiteral(
        "Не удалось распаковать файл обновления «{U}/file2.cup» в «{U}/Manual.pdf.unpacked»");
    const QString stageExe = QStringLiteral("Не удалось записать новый файл «{P}/Quillbox.new»");
    const QString stageManual =
        QStringLiteral("Не удалось записать новый файл «{P}/Manual.pdf.new»");

    QTest::newRow("data of the unpacked executable")
        << false << "data:Quillbox.unpacked.part" << EIO << unpackExe + eio << false;
    QTest::newRow("data of the unpacked manual")
        << false << "data:Manual.pdf.unpacked.part" << EIO << unpackManual + eio << false;
    QTest::newRow("data of the new executable")
        << false << "data:Quillbox.new.part" << EIO << stageExe + eio << false;
    // The error comes from the sync and not from a write, and the message must still give the
    // reason that belongs to it.
    QTest::newRow("data of the new manual, disk full on the way")
        << false << "data:Manual.pdf.new.part" << ENOSPC
        << stageManual + QStringLiteral(": на диске нет места.\n\n"
                                        "Установленная программа оставлена без изменений.")
        << false;
    QTest::newRow("one folder, data of the new manual")
        << true << "data:Manual.pdf.new.part" << EIO << stageManual + eio << false;
    QTest::newRow("updater's folder after the executable was unpacked")
        << false << "folder:unpacked" << EIO << unpackExe + eio << false;
    QTest::newRow("installation after the new executable was written")
        << false << "folder:staged" << EIO << stageExe + eio << false;
    QTest::newRow("installation after the executable was replaced")
        << false << "folder:executable replaced" << EIO
        << QStringLiteral("Не удалось заменить файл «{P}/Quillbox»") + eio << false;
    QTest::newRow("installation after the manual was replaced")
        << false << "folder:manual replaced" << EIO
        << QStringLiteral("Не удалось заменить файл «{P}/Manual.pdf»") + eio << false;
    // The old names are back, but the syncs that should make this last are refused too. The
    // message must not promise an unchanged program; it says the earlier state could not be saved
    // on the disk.
    QTest::newRow("installation after the executable was replaced, and ever after")
        << false << "folder:executable replaced+" << EIO
        << QStringLiteral("Не удалось заменить файл «{P}/Quillbox»: ошибка ввода-вывода (диск "
                          "неисправен или отключён).\n\nПрежнее состояние файла «{P}/Quillbox» "
                          "не удалось сохранить на диске: ошибка ввода-вывода (диск неисправен "
                          "или отключён).")
        << false;
    QTest::newRow("one folder, after the manual was replaced")
        << true << "folder:manual replaced" << EIO
        << QStringLiteral("Не удалось заменить файл «{P}/Manual.pdf»") + eio << false;

    QTest::newRow("disk refuses the data of the new executable")
        << false << "data:Quillbox.new.part" << EIO << stageExe + eio << true;
    QTest::newRow("disk refuses the data of the unpacked manual")
        << false << "data:Manual.pdf.unpacked.part" << EIO << unpackManual + eio << true;
    QTest::newRow("disk refuses the updater's folder after the executable was unpacked")
        << false << "folder:unpacked" << EIO << unpackExe + eio << true;
    QTest::newRow("disk refuses the installation after the executable was replaced")
        << false << "folder:executable replaced" << EIO
        << QStringLiteral("Не удалось заменить файл «{P}/Quillbox»") + eio << true;
    // Both files were swapped, so both are rolled back, and each refused sync gets its line: the
    // manual first, the reverse of the order in which they were replaced.
    QTest::newRow("disk refuses the installation after the manual was replaced, and ever after")
        << false << "folder:manual replaced+" << EIO
        << QStringLiteral("Не удалось заменить файл «{P}/Manual.pdf»: ошибка ввода-вывода (диск "
                          "неисправен или отключён).\n\nПрежнее состояние файла «{P}/Manual.pdf» "
                          "не удалось сохранить на диске: ошибка ввода-вывода (диск неисправен "
                          "или отключён).\nПрежнее состояние файла «{P}/Quillbox» не удалось "
                          "сохранить на диске: ошибка ввода-вывода (диск неисправен или "
                          "отключён).")
        << true;
}

void tst_UpdateSequence::failedSyncLeavesInstallationAsItWas()
{
    QFETCH(bool, oneFolder);
    QFETCH(QString, refused);
    QFETCH(int, error);
    QFETCH(QString, says);
    QFETCH(bool, byDisk);

    UpdateFixture f(oneFolder);
    const Snapshot before = snapshot(f.root.path());
    // "folder:executable replaced+" splits into "folder" and "executable replaced", with everAfter
    // true.
    const QString what = refused.section(u':', 0, 0);
    QString which = refused.section(u':', 1);
    const bool everAfter = which.endsWith(u'+');
    which.remove(u'+');
    const auto exists = [](const QString& folder, const char* name) {
        return QFileInfo::exists(UpdateFixture::in(folder, QString::fromLatin1(name)));
    };
    const auto isWhich = [&](DurableFile::Step step, const QString& path) {
        if (what == u"data")
            return step == DurableFile::Step::SyncData && QFileInfo(path).fileName() == which;
        if (step != DurableFile::Step::SyncFolder)
            return false;
        // Read afresh at each folder sync, since the contents are what tell one sync of the
        // installation from the next.
        const bool exeNew = readFile(f.installedExe()) == f.newExe;
        const bool manualNew = readFile(f.installedManual()) == f.newManual;
        // The updater's folder is synced after each unpacked file takes its name. The absence of
        // the manual's copy picks out the first of these.
        if (which == u"unpacked")
            return path == f.updater && exists(f.updater, "Quillbox.unpacked") &&
                   !exists(f.updater, "Manual.pdf.unpacked");
        if (which == u"staged")
            return path == f.installation && exists(f.installation, "Quillbox.new") &&
                   !exists(f.installation, "Manual.pdf.new") && !exeNew;
        if (which == u"executable replaced")
            return path == f.installation && exeNew && !manualNew;
        // What remains is "manual replaced". A misspelt stage in a row would end up here too.
        return path == f.installation && exeNew && manualNew;
    };
    int refusals = 0;
    // Until the first refusal isWhich decides; afterwards it is no longer asked. Without a "+"
    // later calls pass, so the rollback can sync. With a "+" later folder syncs are refused as
    // well, while data syncs pass.
    const auto refusal = [&](DurableFile::Step step, const QString& path) {
        const bool refuse =
            refusals > 0 ? everAfter && step == DurableFile::Step::SyncFolder : isWhich(step, path);
        if (!refuse)
            return 0;
        ++refusals;
        return error;
    };
    // The same callable serves both ways of failing. It captures locals by reference, so both the
    // hook and the disk are taken away straight after the run, before a failing check can return.
    std::optional<RefusingDisk> disk;
    if (byDisk)
        disk.emplace(refusal);
    else
        DurableFile::setFaultHook(refusal);
    const UpdateResult r = f.run();
    DurableFile::setFaultHook({});
    disk.reset();

    // Shows that the fault was really met. With a "+", more than one refusal also proves that the
    // rollback tried to sync its own changes.
    QVERIFY(everAfter ? refusals > 1 : refusals == 1);
    QVERIFY(!r.ok);
    QCOMPARE(r.message,
             QString(says)
                 .replace(QStringLiteral("{U}"), QDir::toNativeSeparators(f.updater))
                 .replace(QStringLiteral("{P}"), QDir::toNativeSeparators(f.installation)));
    // Holds for the "+" rows too: a refused sync does not undo the renames that brought the old
    // files back.
    compareSnapshots(snapshot(f.root.path()), before);
}

void tst_UpdateSequence::nothingInstalledChangesBeforeBothPayloadsAreChecked_data()
{
    QTest::addColumn<QString>("manualPayload");
    QTest::newRow("sound payloads") << "sound";
    QTest::newRow("manual payload with a bad CRC") << "crc";
    QTest::newRow("manual payload cut short") << "cut";
}

void tst_UpdateSequence::nothingInstalledChangesBeforeBothPayloadsAreChecked()
{
    QFETCH(QString, manualPayload);
    UpdateFixture f(false);
    if (manualPayload == u"crc")
        flipCrc(f.payload(2));
    else if (manualPayload == u"cut")
        truncateTo(f.payload(2), readFile(f.payload(2)).size() / 2);
    // Covers the installation alone, since the updater's folder gains unpacked files during the
    // run.
    const Snapshot installed = snapshot(f.installation);

    // Looked at before every write: while a payload is still being unpacked, and through the
    // whole run when one of them is bad, the installation is as it was.
    const bool bad = manualPayload != u"sound";
    // A QVERIFY inside the callback would return from the callback and let the run go on. The
    // names are gathered instead, and a failure prints which writes came too late.
    QStringList changedBefore;
    UpdateSequence sequence(f.updater, f.installation);
    sequence.setBeforeWrite([&](const QString& path) {
        const bool unpacking = QFileInfo(path).absolutePath() == f.updater;
        // With sound payloads, writes into the installation are expected to find it changing, so
        // just the unpacking ones are checked. With a bad payload no write may find it changed.
        if ((bad || unpacking) && !(snapshot(f.installation) == installed))
            changedBefore << QFileInfo(path).fileName();
    });
    const UpdateResult r = sequence.run();
    QCOMPARE(changedBefore, QStringList());
    QCOMPARE(r.ok, !bad);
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
    // Declared after the fixture and so destroyed before it: the protection has to be lifted
    // before the temporary folders can be cleared away.
    UnchangeableInstallation protection(f, means);
    if (!protection.unavailable().isEmpty())
        QSKIP(qPrintable(protection.unavailable()));
    // Taken once the protection is in place, since that may itself alter the folder's owner or
    // attributes.
    const Snapshot before = snapshot(f.root.path());

    const UpdateResult r = protection.asUser([&] { return f.run(); });
    QVERIFY(!r.ok);
    const QString staged = UpdateFixture::in(f.installation, QStringLiteral("Quillbox.new"));
    // Staging the program is the first write into the installation, so the refusal shows there,
    // before anything is swapped. The message gives the final name, without ".part".
    QVERIFY2(
        r.message.startsWith(QStringLiteral("Не удалось записать новый файл «%1»: нет доступа.")
                                 .arg(QDir::toNativeSeparators(staged))),
        qPrintable(r.message));
    QVERIFY2(r.message.endsWith(unchanged), qPrintable(r.message));
    QVERIFY(snapshot(f.root.path()) == before);
}

QTEST_GUILESS_MAIN(tst_UpdateSequence)
#include "tst_UpdateSequence.moc"
