// The updater killed at each rename, unlink, link and sync it makes, with strace injecting
// SIGKILL as the call begins: the installation must hold a whole program and manual, old or
// new, and a second run must finish the update and leave nothing behind. The same trace
// shows that each file is synced before it takes its name and each folder after.
#include "UpdateDriver.h"
#include "UpdaterTestFiles.h"

#include <QMap>
#include <QTemporaryDir>
#include <QTest>

using namespace UpdaterTestFiles;
using namespace UpdateDriver;

namespace {

const QString watched =
    QStringLiteral("rename,renameat,renameat2,unlink,unlinkat,link,linkat,fsync,fdatasync");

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

} // namespace

class tst_UpdateCrash : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void crashLeavesWholeFilesAndRerunFinishes_data();
    void crashLeavesWholeFilesAndRerunFinishes();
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
    return DriverOrTests<tst_UpdateCrash>(argc, argv);
}

#include "tst_UpdateCrash.moc"
