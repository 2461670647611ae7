// The updater killed at each rename, unlink, link and sync it makes, with strace injecting
// SIGKILL as the call begins: the installation must hold a whole program and manual, old or
// new, and a second run must finish the update and leave nothing behind. The same trace
// shows that each file is synced before it takes its name and each folder after.
// A table kills a run, finishing or failing, at each rename and unlink of the installed files
// and their backups, then runs again in several ways: each ends with one version installed,
// nothing left over, and a message that says which.
#include "DurableFile.h"
#include "UpdateSequence.h"
#include "UpdaterTestFiles.h"

#include <QCoreApplication>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <cstdio>

using namespace UpdaterTestFiles;

namespace {

const QString driverSwitch = QStringLiteral("--run-update");
// The driver's disk refuses the folder's sync after the manual's swap: the run fails with both
// files swapped, and puts them back.
const QString failLateSwitch = QStringLiteral("--fail-after-swaps");
const QString watched =
    QStringLiteral("rename,renameat,renameat2,unlink,unlinkat,link,linkat,fsync,fdatasync");

struct Run {
    bool finished = false; // the driver reached its end and said so
    QString output;
};

// The updater's file work in a child of its own, under strace when `straceArgs` are given.
Run runDriver(const UpdateFixture& f, const QStringList& straceArgs = {}, bool failLate = false)
{
    QProcess p;
    QStringList args{driverSwitch, f.updater, f.installation};
    if (failLate)
        args << failLateSwitch;
    QString program = QCoreApplication::applicationFilePath();
    if (!straceArgs.isEmpty()) {
        args = straceArgs + QStringList{QStringLiteral("--"), program} + args;
        program = QStandardPaths::findExecutable(QStringLiteral("strace"));
        // The leak checker cannot work in a traced process.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        p.setProcessEnvironment(env);
    }
    p.start(program, args);
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished(5000);
        return {false, QStringLiteral("the driver did not end within two minutes")};
    }
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    return {out.startsWith(QStringLiteral("updated")),
            out + QString::fromUtf8(p.readAllStandardError())};
}

// Puts the tree under `root` back as the snapshot shows it.
void restore(const QString& root, const Snapshot& s)
{
    QDir dir(root);
    for (const QString& name : names(root))
        QVERIFY(QFileInfo(dir.filePath(name)).isDir() ? QDir(dir.filePath(name)).removeRecursively()
                                                      : QFile::remove(dir.filePath(name)));
    for (auto it = s.cbegin(); it != s.cend(); ++it) {
        if (it->dir)
            QVERIFY(dir.mkpath(it.key()));
    }
    for (auto it = s.cbegin(); it != s.cend(); ++it) {
        if (!it->dir)
            writeFile(dir.filePath(it.key()), it->bytes, it->perms);
    }
}

QString straceUnavailable()
{
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty())
        return QStringLiteral("strace is not installed");
    QProcess p;
    p.start(strace, {QStringLiteral("-f"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                     QStringLiteral("true")});
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QStringLiteral("strace cannot trace here: ") +
               QString::fromUtf8(p.readAllStandardError());
    return {};
}

struct Call {
    QString name;
    QStringList paths; // quoted paths, or the path strace -y shows for a descriptor
    bool failed = false;
};

// The watched calls of a trace written with -y, in order.
QList<Call> readTrace(const QString& file)
{
    static const QRegularExpression line(QStringLiteral("^(?:\\d+\\s+)?(\\w+)\\((.*)$"));
    static const QRegularExpression path(QStringLiteral("\"([^\"]*)\"|\\d+<([^>]*)>"));
    QList<Call> calls;
    for (const QString& text : QString::fromUtf8(readFile(file)).split(u'\n')) {
        const QRegularExpressionMatch m = line.match(text);
        if (!m.hasMatch() || text.contains(QStringLiteral("resumed>")))
            continue;
        Call call{m.captured(1), {}, text.contains(QStringLiteral(") = -1 "))};
        auto it = path.globalMatch(m.captured(2));
        while (it.hasNext()) {
            const QRegularExpressionMatch p = it.next();
            call.paths << (p.capturedLength(1) ? p.captured(1) : p.captured(2));
        }
        calls << call;
    }
    return calls;
}

// How the run after a killed one goes.
enum class Rerun {
    Finishes,
    FirstPayloadMissing,
    KilledAtFirstRename, // then one that finishes
    KilledAtSecondRename,
};

const QString renames = QStringLiteral("rename,renameat,renameat2");

// "old" or "new" when the program and the manual are of one version, else what each is.
QString installedVersion(const UpdateFixture& f)
{
    const auto which = [](const QByteArray& now, const QByteArray& old, const QByteArray& fresh) {
        return QString::fromLatin1(now == old ? "old" : now == fresh ? "new" : "neither");
    };
    const QString exe = which(readFile(f.installedExe()), f.oldExe, f.newExe);
    const QString manual = which(readFile(f.installedManual()), f.oldManual, f.newManual);
    return exe == manual ? exe : QStringLiteral("program %1, manual %2").arg(exe, manual);
}

// What a killed run may leave: whole files, each old or new, and a new one beside an old one
// only while the old file it replaced waits under its backup name for the next run. Empty
// when so; otherwise what is wrong.
QString wholeAndRecoverable(const UpdateFixture& f)
{
    const QString version = installedVersion(f);
    if (version == u"old" || version == u"new")
        return {};
    const auto aside = [&](const QString& installed, const QByteArray& old) {
        return readFile(installed + QStringLiteral(".old")) == old;
    };
    if ((version == u"program new, manual old" && aside(f.installedExe(), f.oldExe)) ||
        (version == u"program old, manual new" && aside(f.installedManual(), f.oldManual)))
        return {};
    return version + QStringLiteral(", and no backup of the old one");
}

} // namespace

Q_DECLARE_METATYPE(Rerun)

class tst_UpdateCrash : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void crashLeavesWholeFilesAndRerunFinishes_data();
    void crashLeavesWholeFilesAndRerunFinishes();
    void killedThenRunAgain_data();
    void killedThenRunAgain();
    void eachNameChangeIsSynced_data();
    void eachNameChangeIsSynced();

private:
    QString m_unavailable;
    QTemporaryDir m_traces; // apart from the folders whose every name is checked
};

void tst_UpdateCrash::initTestCase()
{
    m_unavailable = straceUnavailable();
}

void tst_UpdateCrash::crashLeavesWholeFilesAndRerunFinishes_data()
{
    QTest::addColumn<bool>("oneFolder");
    QTest::newRow("two folders") << false;
    QTest::newRow("one folder") << true;
}

void tst_UpdateCrash::crashLeavesWholeFilesAndRerunFinishes()
{
    QFETCH(bool, oneFolder);
    if (!m_unavailable.isEmpty())
        QSKIP(qPrintable(m_unavailable));
    UpdateFixture f(oneFolder);
    const Snapshot pristine = snapshot(f.root.path());
    QStringList installed{QStringLiteral("Manual.pdf"), QStringLiteral("Quillbox")};
    QStringList bundle{QStringLiteral("QuillboxUpdate"), QStringLiteral("file1.cup"),
                       QStringLiteral("file2.cup")};
    if (oneFolder)
        installed = bundle = (installed + bundle);
    installed.sort();
    bundle.sort();

    // How often the update makes each call, counted on an undisturbed run.
    const QString traceFile = m_traces.filePath(QStringLiteral("update.trace"));
    const Run counted =
        runDriver(f, {QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-o"), traceFile,
                      QStringLiteral("-e"), QStringLiteral("trace=") + watched});
    QVERIFY2(counted.finished, qPrintable(counted.output));
    QMap<QString, int> counts;
    for (const Call& c : readTrace(traceFile))
        ++counts[c.name];
    QFile::remove(traceFile);
    QVERIFY2(counts.value(QStringLiteral("rename")) + counts.value(QStringLiteral("renameat")) +
                     counts.value(QStringLiteral("renameat2")) >=
                 6,
             "fewer renames than files the update writes");

    int crashes = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        for (int k = 1; k <= it.value(); ++k) {
            const QByteArray at = (it.key() + QStringLiteral(" #%1").arg(k)).toUtf8();
            restore(f.root.path(), pristine);
            if (QTest::currentTestFailed())
                return;
            const Run killed = runDriver(
                f, {QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-o"),
                    QStringLiteral("/dev/null"), QStringLiteral("-e"),
                    QStringLiteral("inject=%1:signal=SIGKILL:when=%2").arg(it.key()).arg(k)});
            QVERIFY2(!killed.finished, at.constData());
            ++crashes;

            // Whole files under the installed names, each old or new.
            const QByteArray exe = readFile(f.installedExe());
            const QByteArray manual = readFile(f.installedManual());
            QVERIFY2(exe == f.oldExe || exe == f.newExe, at.constData());
            QVERIFY2(manual == f.oldManual || manual == f.newManual, at.constData());
            QVERIFY2(QFileInfo(f.installedExe()).isExecutable(), at.constData());

            const Run rerun = runDriver(f);
            QVERIFY2(rerun.finished, qPrintable(at + ": " + rerun.output));
            QVERIFY2(readFile(f.installedExe()) == f.newExe, at.constData());
            QVERIFY2(readFile(f.installedManual()) == f.newManual, at.constData());
            QCOMPARE(names(f.installation), installed);
            QCOMPARE(names(f.updater), bundle);
        }
    }
    qInfo("%d crashes, each followed by a finishing run", crashes);
}

void tst_UpdateCrash::killedThenRunAgain_data()
{
    QTest::addColumn<bool>("oneFolder");
    QTest::addColumn<bool>("failing"); // the first run fails after both swaps
    QTest::addColumn<QString>("call"); // the first run is killed as the nth call of this begins
    QTest::addColumn<int>("nth");      // 0: it is not killed
    QTest::addColumn<Rerun>("rerun");
    if (!m_unavailable.isEmpty()) {
        QTest::newRow("strace unavailable") << false << false << QString() << 0 << Rerun::Finishes;
        return;
    }
    const QList<std::pair<Rerun, const char*>> reruns{
        {Rerun::Finishes, "a rerun that finishes"},
        {Rerun::FirstPayloadMissing, "a rerun without file1.cup"},
        {Rerun::KilledAtFirstRename, "a rerun killed at its first rename, then one that finishes"},
        {Rerun::KilledAtSecondRename,
         "a rerun killed at its second rename, then one that finishes"},
    };
    const auto addRows = [&](const QString& first, bool oneFolder, bool failing,
                             const QString& call, int nth) {
        for (const auto& [rerun, name] : reruns)
            QTest::newRow(qPrintable(first + QStringLiteral(", ") + QLatin1String(name)))
                << oneFolder << failing << call << nth << rerun;
    };
    addRows(QStringLiteral("finished"), false, false, {}, 0);
    addRows(QStringLiteral("failed after both swaps"), false, true, {}, 0);

    // Every rename and unlink of the installation's files and their backups, as an undisturbed
    // run makes them; of a failing run, those that put the old files back.
    for (const auto& [oneFolder, failing] :
         {std::pair{false, false}, {true, false}, {false, true}}) {
        UpdateFixture f(oneFolder);
        const QString traceFile = m_traces.filePath(QStringLiteral("points.trace"));
        const Run counted = runDriver(f,
                                      {QStringLiteral("-f"), QStringLiteral("-qq"),
                                       QStringLiteral("-o"), traceFile, QStringLiteral("-e"),
                                       QStringLiteral("trace=%1,unlink,unlinkat").arg(renames)},
                                      failing);
        QVERIFY2(counted.finished != failing, qPrintable(counted.output));
        QMap<QString, int> seen;
        for (const Call& c : readTrace(traceFile)) {
            const int nth = ++seen[c.name];
            if (c.failed) // a name that was not there: nothing changes at this point
                continue;
            QStringList files;
            for (const QString& path : c.paths) {
                if (QFileInfo(path).absolutePath() == f.installation)
                    files << QFileInfo(path).fileName();
            }
            if (files.isEmpty() || (failing && !files.first().endsWith(QStringLiteral(".old"))))
                continue;
            addRows(QStringLiteral("%1%2 #%3 %4")
                        .arg(oneFolder ? "one folder, "
                             : failing ? "failing, "
                                       : "",
                             c.name)
                        .arg(nth)
                        .arg(files.join(QStringLiteral(" -> "))),
                    oneFolder, failing, c.name, nth);
        }
        QFile::remove(traceFile);
    }
}

void tst_UpdateCrash::killedThenRunAgain()
{
    QFETCH(bool, oneFolder);
    QFETCH(bool, failing);
    QFETCH(QString, call);
    QFETCH(int, nth);
    QFETCH(Rerun, rerun);
    if (!m_unavailable.isEmpty())
        QSKIP(qPrintable(m_unavailable));
    const auto killAt = [](const QString& calls, int n) {
        return QStringList{QStringLiteral("-f"),
                           QStringLiteral("-qq"),
                           QStringLiteral("-o"),
                           QStringLiteral("/dev/null"),
                           QStringLiteral("-e"),
                           QStringLiteral("inject=%1:signal=SIGKILL:when=%2").arg(calls).arg(n)};
    };
    const auto oneVersion = [](const QString& version) {
        return version == u"old" || version == u"new";
    };

    UpdateFixture f(oneFolder);
    if (nth == 0) {
        const Run run = runDriver(f, {}, failing);
        QVERIFY2(run.finished != failing, qPrintable(run.output));
    } else {
        QVERIFY2(!runDriver(f, killAt(call, nth), failing).finished,
                 "the first run was not killed");
    }
    const QString first = wholeAndRecoverable(f);
    QVERIFY2(first.isEmpty(), qPrintable(first));
    const QByteArray exeBefore = readFile(f.installedExe());
    const QByteArray manualBefore = readFile(f.installedManual());
    const bool oldAside =
        names(f.installation).filter(QRegularExpression(QStringLiteral("\\.old$"))).size() > 0;

    QStringList installed{QStringLiteral("Manual.pdf"), QStringLiteral("Quillbox")};
    QStringList bundle{QStringLiteral("QuillboxUpdate"), QStringLiteral("file1.cup"),
                       QStringLiteral("file2.cup")};
    if (rerun == Rerun::FirstPayloadMissing) {
        QVERIFY(QFile::remove(f.payload(1)));
        bundle.removeOne(QStringLiteral("file1.cup"));
    }
    if (oneFolder)
        installed = bundle = (installed + bundle);
    installed.sort();
    bundle.sort();

    if (rerun == Rerun::KilledAtFirstRename || rerun == Rerun::KilledAtSecondRename) {
        const Run killed =
            runDriver(f, killAt(renames, rerun == Rerun::KilledAtFirstRename ? 1 : 2));
        QVERIFY2(!killed.finished, "the rerun was not killed");
        const QString between = wholeAndRecoverable(f);
        QVERIFY2(between.isEmpty(), qPrintable(between));
    }

    const Run last = runDriver(f);
    if (rerun == Rerun::FirstPayloadMissing) {
        QVERIFY(!last.finished);
        const QString now = installedVersion(f);
        QVERIFY2(oneVersion(now), qPrintable(now));
        // What the user reads says what is installed now, and why.
        QStringList back;
        for (const auto& [file, before] : {std::pair{f.installedExe(), exeBefore},
                                           std::pair{f.installedManual(), manualBefore}}) {
            if (readFile(file) != before)
                back << QStringLiteral("Предыдущее обновление было прервано: прежний файл «%1» "
                                       "возвращён на место.")
                            .arg(QDir::toNativeSeparators(file));
        }
        QString outcome = back.join(u'\n');
        if (back.isEmpty())
            outcome = now == u"new" && oldAside
                          ? QStringLiteral("Предыдущее обновление было завершено: установленная им "
                                           "программа оставлена без изменений.")
                          : QStringLiteral("Установленная программа оставлена без изменений.");
        QCOMPARE(last.output, QStringLiteral("failed: Не найден файл обновления «%1».\n\n%2")
                                  .arg(QDir::toNativeSeparators(f.payload(1)), outcome));
    } else {
        QVERIFY2(last.finished, qPrintable(last.output));
        QCOMPARE(installedVersion(f), QStringLiteral("new"));
    }
    QCOMPARE(names(f.installation), installed);
    QCOMPARE(names(f.updater), bundle);
}

void tst_UpdateCrash::eachNameChangeIsSynced_data()
{
    crashLeavesWholeFilesAndRerunFinishes_data();
}

void tst_UpdateCrash::eachNameChangeIsSynced()
{
    QFETCH(bool, oneFolder);
    if (!m_unavailable.isEmpty())
        QSKIP(qPrintable(m_unavailable));
    UpdateFixture f(oneFolder);
    const QString traceFile = m_traces.filePath(QStringLiteral("update.trace"));
    const Run run = runDriver(f, {QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-y"),
                                  QStringLiteral("-o"), traceFile, QStringLiteral("-e"),
                                  QStringLiteral("trace=") + watched});
    QVERIFY2(run.finished, qPrintable(run.output));
    const QList<Call> calls = readTrace(traceFile);
    QFile::remove(traceFile);

    // A file takes a name only once its data is synced; after each name change, its folder
    // is synced before anything else changes a name.
    QSet<QString> synced;
    QString unsyncedFolder;
    int renames = 0;
    QMap<QString, int> folderSyncs;
    for (const Call& c : calls) {
        const bool sync = c.name == u"fsync" || c.name == u"fdatasync";
        if (sync && !c.paths.isEmpty()) {
            const QString path = c.paths.first();
            synced.insert(path);
            if (QFileInfo(path).isDir()) {
                ++folderSyncs[path];
                if (path == unsyncedFolder)
                    unsyncedFolder.clear();
            }
            continue;
        }
        if (!c.name.startsWith(u"rename") || c.paths.size() < 2 ||
            !c.paths.at(1).startsWith(f.root.path()))
            continue;
        QVERIFY2(unsyncedFolder.isEmpty(),
                 qPrintable(QStringLiteral("%1 renamed before %2 was synced")
                                .arg(c.paths.at(0), unsyncedFolder)));
        const QString from = c.paths.at(0);
        const QString to = c.paths.at(1);
        QVERIFY2(synced.contains(from), qPrintable(from + QStringLiteral(" was never synced")));
        synced.remove(from);
        synced.insert(to);
        unsyncedFolder = QFileInfo(to).absolutePath();
        ++renames;
    }
    QVERIFY2(unsyncedFolder.isEmpty(),
             qPrintable(unsyncedFolder + QStringLiteral(" was not synced at the end")));
    // Both unpacked files, both new files and both swaps.
    QCOMPARE(renames, 6);
    if (oneFolder) {
        QVERIFY(folderSyncs.value(f.installation) >= 6);
    } else {
        QVERIFY(folderSyncs.value(f.updater) >= 2);
        QVERIFY(folderSyncs.value(f.installation) >= 4);
    }
}

int main(int argc, char** argv)
{
    // The driver: one update, told only by its output whether it got to the end.
    if ((argc == 4 || argc == 5) && QString::fromLocal8Bit(argv[1]) == driverSwitch) {
        const QDir installation(QString::fromLocal8Bit(argv[3]));
        if (argc == 5 && QString::fromLocal8Bit(argv[4]) == failLateSwitch) {
            DurableFile::setFaultHook([installation](DurableFile::Step step, const QString&) {
                const bool manualSwapped =
                    !QFileInfo::exists(installation.filePath(QStringLiteral("Manual.pdf.new"))) &&
                    QFileInfo::exists(installation.filePath(QStringLiteral("Manual.pdf.old")));
                return step == DurableFile::Step::SyncFolder && manualSwapped ? EIO : 0;
            });
        }
        const UpdateResult r =
            UpdateSequence(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3])).run();
        std::fputs(r.ok ? "updated\n" : qPrintable(QStringLiteral("failed: ") + r.message), stdout);
        return r.ok ? 0 : 1;
    }
    QCoreApplication app(argc, argv);
    tst_UpdateCrash t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_UpdateCrash.moc"
