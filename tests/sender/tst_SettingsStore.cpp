/*
 * Runs a settings store against real files in a temporary folder and compares its output with what
 * QSettings reads and writes for the same values. init() points QSettings at a fresh folder before
 * each test function and data row, while one store object lives through them all, so nothing it
 * remembers may outlast a change on disk. The tests write a record, change or damage the file from
 * outside, or write under a size limit, then read it back.
 */
#include "FileFaults.h"
#include "QuillboxError.h"
#include "SettingsStore.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <sys/wait.h>

namespace {

// A failed QVERIFY in here returns from the helper only; the calling test is marked as failed but
// runs on.
void writeFile(const QString& name, const QByteArray& content, const QDateTime& modified)
{
    QVERIFY(QDir().mkpath(QFileInfo(name).absolutePath()));
    QFile file(name);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), content.size());
    // The buffered bytes must reach the file first, or their write stamps it anew.
    QVERIFY(file.flush());
    // Another program's write, told apart from ours by its time stamp.
    QVERIFY(file.setFileTime(modified, QFileDevice::FileModificationTime));
}

// Gives an empty array for a missing file as well as for an empty one, so a caller that needs a
// real file must check for that.
QByteArray readFile(const QString& name)
{
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Hidden and system entries count too, so a temporary or lock file left behind by a write shows
// up. A missing folder gives an empty list.
QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

} // namespace

class tst_SettingsStore : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void fileSharedWithUpdater();
    void valuesRoundTrip_data();
    void valuesRoundTrip();
    void seesAnotherCopysWrite();
    void seesEachOfQuickWrites();
    void failedWriteKeepsOldFile_data();
    void failedWriteKeepsOldFile();
    void replacesDamagedFile_data();
    void replacesDamagedFile();
    void ignoresOtherFiles();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    SettingsStore m_store;
};

void tst_SettingsStore::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
}

void tst_SettingsStore::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // setPath() affects only QSettings objects made later, so it has to run before a test uses the
    // store.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir->path());
}

void tst_SettingsStore::fileSharedWithUpdater()
{
    const QString expected = m_dir->filePath(QStringLiteral("Quillbox/Quillbox.conf"));
    QCOMPARE(m_store.fileName(), expected);
    // No value at all, as opposed to the empty ID that the "empty" row of valuesRoundTrip expects
    // back.
    QCOMPARE(m_store.readId(), std::nullopt);

    m_store.writeDayRecord(QStringLiteral("c2VjcmV0"), QStringLiteral("/opt/Quillbox"),
                           QStringLiteral("4.0.0"));
    // The updater reads the same file as plain INI, group "Settings".
    QSettings asUpdater(expected, QSettings::IniFormat);
    QCOMPARE(asUpdater.value(QStringLiteral("Settings/Path")).toString(),
             QStringLiteral("/opt/Quillbox"));
    QCOMPARE(asUpdater.value(QStringLiteral("Settings/Version")).toString(),
             QStringLiteral("4.0.0"));
    QCOMPARE(m_store.readId(), QStringLiteral("c2VjcmV0"));
}

void tst_SettingsStore::valuesRoundTrip_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("path");
    QTest::newRow("base64 with padding") << "q+/Ab=="
                                         << "/opt/Quillbox";
    QTest::newRow("cyrillic and spaces") << "AAAA"
                                         << "/home/пользователь/Мои программы/Quillbox";
    QTest::newRow("backslashes") << "AAAA"
                                 << "C:\\Program Files\\Quillbox";
    QTest::newRow("ini specials") << "AAAA"
                                  << "/opt/a;b=c,\"d\"/[e]";
    // QSettings marks typed values with a leading @, so plain text that starts with one needs the
    // @ doubled in the file to come back as text.
    QTest::newRow("looks like a typed value") << "@ByteArray(x)"
                                              << "@Variant(y)";
    QTest::newRow("at signs") << "@@x"
                              << "@";
    QTest::newRow("list and comment separators") << "a,b"
                                                 << "/opt/a;b,c";
    QTest::newRow("quotes and backslashes") << "\\\""
                                            << "/opt/\"a\"\\b";
    QTest::newRow("spaces at the ends") << " AAAA"
                                        << "/opt/Quillbox ";
    // Hex digits after a hex escape would be read as part of it: character 1 followed by a9 would
    // come back as the single character 0x1a9. The g ends such a run, and the F after 0x1f sets
    // the same trap at the end of the value.
    QTest::newRow("control characters")
        << QStringLiteral("\t\n\r\a\b\f\v")
        << QStringLiteral("/opt/") + QChar(1) + QStringLiteral("a9g") + QChar(0x1f) + u'F';
    QTest::newRow("beyond the basic plane") << "AAAA" << QString::fromUtf8("/opt/\xF0\x9F\x93\xA8");
    QTest::newRow("empty") << ""
                           << "";
}

// A writer and a reader with matching mistakes would agree with each other, so the file is also
// read by QSettings and compared with the bytes QSettings writes.
void tst_SettingsStore::valuesRoundTrip()
{
    QFETCH(QString, id);
    QFETCH(QString, path);
    m_store.writeDayRecord(id, path, QStringLiteral("4.0.0"));
    QCOMPARE(m_store.readId(), id);
    QSettings asUpdater(m_store.fileName(), QSettings::IniFormat);
    QCOMPARE(asUpdater.value(QStringLiteral("Settings/Path")).toString(), path);

    // The very file QSettings itself writes for these values.
    const QString reference = m_dir->filePath(QStringLiteral("reference.conf"));
    {
        // QSettings writes its values out at the latest when destroyed, so this block has to end
        // before the file is read.
        QSettings settings(reference, QSettings::IniFormat);
        settings.setValue(QStringLiteral("Settings/ID"), id);
        settings.setValue(QStringLiteral("Settings/Path"), path);
        settings.setValue(QStringLiteral("Settings/Version"), QStringLiteral("4.0.0"));
    }
    QCOMPARE(readFile(m_store.fileName()), readFile(reference));
}

void tst_SettingsStore::seesAnotherCopysWrite()
{
    m_store.writeDayRecord(QStringLiteral("first"), QStringLiteral("/opt/Quillbox"),
                           QStringLiteral("4.0.0"));
    QCOMPARE(m_store.readId(), QStringLiteral("first"));
    // The new time lies before the store's own write, so a store that reread only newer files
    // would still answer "first".
    writeFile(m_store.fileName(), "[Settings]\nID=second\nPath=/opt/Quillbox\nVersion=4.0.0\n",
              QDateTime(QDate(2001, 1, 1), QTime(0, 0)));
    QCOMPARE(m_store.readId(), QStringLiteral("second"));
}

void tst_SettingsStore::seesEachOfQuickWrites()
{
    // Records of one size, written faster than the file system's clock ticks.
    for (int i = 0; i < 40; ++i) {
        // The remainder keeps the ID at three characters, as id10 would make the file a byte
        // longer. Neighbouring rounds still differ: id9 is followed by id0.
        const QString id = QStringLiteral("id%1").arg(i % 10);
        m_store.writeDayRecord(id, QStringLiteral("/opt/Quillbox"), QStringLiteral("4.0.0"));
        QCOMPARE(m_store.readId(), id);
    }
}

void tst_SettingsStore::failedWriteKeepsOldFile_data()
{
    QTest::addColumn<QString>("oldPath"); // null: no file yet
    QTest::addColumn<QString>("newPath");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<bool>("fromNewSize"); // the limit counts from the new file's size
    QTest::addColumn<bool>("written");

    const QString shortPath = QStringLiteral("/opt/Quillbox");
    const QString longPath = QStringLiteral("/home/пользователь/") + QString(300, u'q');
    QTest::newRow("no file yet, limit 0") << QString() << shortPath << 0LL << false << false;
    // With the short path the file takes 56 bytes, laid out as in seesAnotherCopysWrite, so -1
    // gives a limit of 55 and only the last byte lacks room.
    QTest::newRow("no file yet, one byte short") << QString() << shortPath << -1LL << true << false;
    QTest::newRow("over a record, limit 0") << shortPath << shortPath << 0LL << false << false;
    QTest::newRow("over a record, limit below the old size")
        << longPath << shortPath << 16LL << false << false;
    QTest::newRow("over a record, limit between old and new size")
        << shortPath << longPath << -1LL << true << false;
    // The one row that must succeed: it shows that writes are refused for lack of room and not
    // because a limit is set.
    QTest::newRow("over a record, limit exactly the new size")
        << shortPath << longPath << 0LL << true << true;
}

void tst_SettingsStore::failedWriteKeepsOldFile()
{
    QFETCH(QString, oldPath);
    QFETCH(QString, newPath);
    QFETCH(qint64, limit);
    QFETCH(bool, fromNewSize);
    QFETCH(bool, written);
    const QString id = QStringLiteral("c2VjcmV0");
    const QString version = QStringLiteral("4.0.0");

    // The new file as an unlimited write makes it, in a folder of its own.
    QTemporaryDir scratch;
    // The test counts on the store following the path in force at each call, so its writes land in
    // the scratch folder until the path is set back.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, scratch.path());
    m_store.writeDayRecord(id, newPath, version);
    const QByteArray newFile = readFile(m_store.fileName());
    // The sum below needs this too: with an empty file, -1 would stay -1 and become a huge limit
    // in the unsigned rlim_t.
    QVERIFY(!newFile.isEmpty());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir->path());

    if (!oldPath.isNull())
        m_store.writeDayRecord(id, oldPath, version);
    const QByteArray oldFile = readFile(m_store.fileName());
    const QString folder = QFileInfo(m_store.fileName()).absolutePath();
    if (fromNewSize)
        limit += newFile.size();

    // The limit holds for one write, in a child process of its own.
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // The exit code carries the outcome to the parent: 0 written, 1 refused as a full disk, 2
        // refused with another error, 3 the limit was not active.
        int code = 3;
        FileSizeLimit sizeLimit{rlim_t(limit)};
        if (sizeLimit.isActive()) {
            try {
                m_store.writeDayRecord(id, newPath, version);
                code = 0;
            } catch (const QuillboxError& e) {
                code = e.number() == ErrorNumber::DiskFull ? 1 : 2;
            }
        }
        // Leaves without unwinding the stack: after a plain return the child would remove the
        // scratch folder and go on with the parent's remaining tests.
        _exit(code);
    }
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    // Writing past a file size limit raises SIGXFSZ, which by default kills the process, so a
    // child ended by a signal fails here.
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), written ? 0 : 1); // 1: refused as a full disk

    if (written) {
        QCOMPARE(readFile(m_store.fileName()), newFile);
        QCOMPARE(entries(folder), QStringList(QStringLiteral("Quillbox.conf")));
    } else if (oldPath.isNull()) {
        QVERIFY(!QFile::exists(m_store.fileName()));
        QCOMPARE(entries(folder), QStringList());
    } else {
        QCOMPARE(readFile(m_store.fileName()), oldFile); // byte for byte
        QCOMPARE(entries(folder), QStringList(QStringLiteral("Quillbox.conf")));
        QCOMPARE(m_store.readId(), id);
    }
}

void tst_SettingsStore::replacesDamagedFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("unclosed section") << QByteArray("[Settings\nID=old\n");
    QTest::newRow("line without a value") << QByteArray("[Settings]\nrubbish\nID=old\n");
    // The length is given because the first byte is zero, where a plain C string would end.
    QTest::newRow("binary") << QByteArray("\x00\x01\x02\xff\xfe[\n=\n", 10);
}

void tst_SettingsStore::replacesDamagedFile()
{
    QFETCH(QByteArray, content);
    writeFile(m_store.fileName(), content, QDateTime(QDate(2001, 1, 1), QTime(0, 0)));
    m_store.readId(); // whatever it makes of it, it must not stop the write below

    m_store.writeDayRecord(QStringLiteral("fresh"), QStringLiteral("/opt/Quillbox"),
                           QStringLiteral("4.0.0"));
    QCOMPARE(m_store.readId(), QStringLiteral("fresh"));
    QSettings asUpdater(m_store.fileName(), QSettings::IniFormat);
    QCOMPARE(asUpdater.value(QStringLiteral("Settings/ID")).toString(), QStringLiteral("fresh"));
}

// QSettings by default falls back from the application's file to the organization's. The
// application's own file does not exist here, so an ID could only come from such a fallback.
void tst_SettingsStore::ignoresOtherFiles()
{
    // An organization-wide file beside ours must not supply a record.
    writeFile(m_dir->filePath(QStringLiteral("Quillbox.conf")), "[Settings]\nID=foreign\n",
              QDateTime(QDate(2001, 1, 1), QTime(0, 0)));
    QCOMPARE(m_store.readId(), std::nullopt);
}

QTEST_GUILESS_MAIN(tst_SettingsStore)
#include "tst_SettingsStore.moc"
