// A run, finishing or failing, killed at each rename and unlink of the installed files and
// their backups, with strace injecting SIGKILL as the call begins, then run again in several
// ways: each ends with one version installed, nothing left over, and a message that says which.
#include "UpdateDriver.h"
#include "UpdaterTestFiles.h"

#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <utility>

using namespace UpdaterTestFiles;
using namespace UpdateDriver;

namespace {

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

class tst_UpdateRerun : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { m_unavailable = straceUnavailable(); }
    void killedThenRunAgain_data();
    void killedThenRunAgain();

private:
    QString m_unavailable;
    QTemporaryDir m_traces; // apart from the folders whose every name is checked
};

void tst_UpdateRerun::killedThenRunAgain_data()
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

void tst_UpdateRerun::killedThenRunAgain()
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

int main(int argc, char** argv)
{
    return DriverOrTests<tst_UpdateRerun>(argc, argv);
}

#include "tst_UpdateRerun.moc"
