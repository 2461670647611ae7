/*
 * Runs SettingsStore against real files in a temporary folder and checks what is stored, what
 * survives a failed write and which errors come out. QSettings::setPath steers the store: its file
 * name follows the path set last, so init() gives each test a new folder and some tests switch
 * folders midway. Results are read back in up to three ways: through the store, through a separate
 * QSettings in INI format as the updater would, and as raw bytes. Failures are provoked by a file
 * size limit in a forked child, by a folder in the file's place and by errors injected through
 * SyncSeam. Listing the folder afterwards shows whether a write left something behind.
 */
#include "FileFaults.h"
#include "QuillboxError.h"
#include "StoreErrors.h"
#include "SyncSeam.h"
#include "store/SettingsStore.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLockFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <memory>
#include <sys/wait.h>

namespace {

// Creates missing parent folders, replaces the content and sets the modification time. QVERIFY and
// QCOMPARE return from the function they stand in, so after a failure here the calling test is
// marked as failed but still runs on.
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

// A missing file and an empty one both give an empty array, so tests that care about the
// difference also check that the file exists or list its folder.
QByteArray readFile(const QString& name)
{
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Hidden and system entries are included so that stray temporary or lock files show up. A folder
// that does not exist gives the same empty list as an empty one. QDir sorts by name, ignoring
// case.
QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

// PathIsDirectory is set up on disk; the Sync values are turned into errno codes for SyncSeam.
enum class StoreFault { None, PathIsDirectory, FileSyncEio, FileSyncNoSpace, FolderSyncEio };

} // namespace

// One object serves the whole run. The folder is replaced before each test, while the store stays
// the same, so a lock timeout set in one test is still in force in the next; tests that measure
// the wait set their own.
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
    void errorsTheUserSees_data();
    void errorsTheUserSees();
    void syncsEachWriteThenItsFolder();
    void lockBesideTheFile();
    void lockOfADeadCopyIsTaken();
    void leftoversOfKilledWrites_data();
    void leftoversOfKilledWrites();

private:
    // Owns the current test's folder; assigning a new one deletes the old folder with its content.
    std::unique_ptr<QTemporaryDir> m_dir;
    SettingsStore m_store;
};

void tst_SettingsStore::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
}

// Qt Test calls this before each test function and again before each data row, so rows cannot see
// each other's files. The path must be set before the store is used, since it decides where the
// file lies.
void tst_SettingsStore::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir->path());
}

void tst_SettingsStore::fileSharedWithUpdater()
{
    const QString expected = m_dir->filePath(QStringLiteral("Quillbox/Quillbox.conf"));
    QCOMPARE(m_store.fileName(), expected);
    // With no file there is no ID at all, which is std::nullopt and not an empty string.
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
    // Empty: the file is the very one QSettings itself writes. Otherwise the Path line, for a
    // text that QSettings' own writer loses: its reader drops a BOM that comes before any other
    // plain text of a value, and UTF-8 has no form for a lone surrogate; both go as \x escapes,
    // which every QSettings reads back as they are.
    QTest::addColumn<QByteArray>("pathLine");
    QTest::newRow("base64 with padding") << "q+/Ab=="
                                         << "/opt/Quillbox" << QByteArray();
    QTest::newRow("cyrillic and spaces")
        << "AAAA"
        << "/home/пользователь/Мои программы/Quillbox" << QByteArray();
    QTest::newRow("backslashes") << "AAAA"
                                 << "C:\\Program Files\\Quillbox" << QByteArray();
    QTest::newRow("ini specials") << "AAAA"
                                  << "/opt/a;b=c,\"d\"/[e]" << QByteArray();
    // QSettings marks typed values with a leading @, so a plain text that starts with one is
    // written with a second: @Variant(y) is stored as @@Variant(y). Without that the text would be
    // read as a typed value.
    QTest::newRow("looks like a typed value") << "@ByteArray(x)"
                                              << "@Variant(y)" << QByteArray();
    QTest::newRow("at signs") << "@@x"
                              << "@" << QByteArray();
    // Unquoted, a comma would split the value into a list and a semicolon would start a comment,
    // so such values must be put in quotes.
    QTest::newRow("list and comment separators") << "a,b"
                                                 << "/opt/a;b,c" << QByteArray();
    QTest::newRow("quotes and backslashes") << "\\\""
                                            << "/opt/\"a\"\\b" << QByteArray();
    // An INI reader trims unquoted spaces around a value, so these have to be quoted as well.
    QTest::newRow("spaces at the ends") << " AAAA"
                                        << "/opt/Quillbox " << QByteArray();
    // A \x escape takes in the hex digits that follow it, so those must be escaped too: character
    // 1 before "a9g" becomes \x1\x61\x39g, where g ends the run. In the same way F after 0x1f
    // becomes \x46.
    QTest::newRow("control characters")
        << QStringLiteral("\t\n\r\a\b\f\v")
        << QStringLiteral("/opt/") + QChar(1) + QStringLiteral("a9g") + QChar(0x1f) + u'F'
        << QByteArray();
    // These four UTF-8 bytes become the surrogate pair D83D DCE8 in a QString, and they must come
    // back as the same four bytes in the file.
    QTest::newRow("beyond the basic plane")
        << "AAAA" << QString::fromUtf8("/opt/\xF0\x9F\x93\xA8") << QByteArray();
    // An ID stored as empty must read back as an empty string, unlike the std::nullopt of a
    // missing file.
    QTest::newRow("empty") << ""
                           << "" << QByteArray();
    const QChar bom(0xfeff);
    QTest::newRow("BOM first") << "AAAA" << bom + QStringLiteral("/opt")
                               << QByteArray("Path=\\xfeff/opt");
    QTest::newRow("BOM after a first escape")
        << "AAAA" << QString(QChar(1)) + bom + u'x' << QByteArray("Path=\\x1\\xfeffx");
    QTest::newRow("BOM after a first quote")
        << "AAAA" << QString(u'"') + bom + u'x' << QByteArray("Path=\\\"\\xfeffx");
    QTest::newRow("BOM after an escape within the text")
        << "AAAA" << QStringLiteral("/opt/") + QChar(1) + bom
        << QByteArray("Path=/opt/\\x1\\xfeff");
    QTest::newRow("lone high surrogate") << "AAAA" << QStringLiteral("/opt/") + QChar(0xd800) + u'x'
                                         << QByteArray("Path=/opt/\\xd800x");
    QTest::newRow("lone low surrogate")
        << "AAAA" << QStringLiteral("/opt/") + QChar(0xdc00) << QByteArray("Path=/opt/\\xdc00");
    QTest::newRow("pair the wrong way round")
        << "AAAA" << QString(QChar(0xdc00)) + QChar(0xd800) << QByteArray("Path=\\xdc00\\xd800");
    // The first D83D is followed by another high surrogate, so it stands alone and is escaped,
    // while the second forms a pair and stays UTF-8. The last \x61 is an escape of the C++ literal
    // for a plain letter a: written as a after \xA8, it would be taken as one more hex digit.
    QTest::newRow("lone high surrogate before a pair")
        << "AAAA" << QString(QChar(0xd83d)) + QString::fromUtf8("\xF0\x9F\x93\xA8") + u'a'
        << QByteArray("Path=\\xd83d\xF0\x9F\x93\xA8\x61");
}

// Checks each row by reading it back through the store and through QSettings, then by the bytes:
// against one expected line if pathLine is given, otherwise against a whole file written by
// QSettings.
void tst_SettingsStore::valuesRoundTrip()
{
    QFETCH(QString, id);
    QFETCH(QString, path);
    QFETCH(QByteArray, pathLine);
    m_store.writeDayRecord(id, path, QStringLiteral("4.0.0"));
    QCOMPARE(m_store.readId(), id);
    QSettings asUpdater(m_store.fileName(), QSettings::IniFormat);
    QCOMPARE(asUpdater.value(QStringLiteral("Settings/Path")).toString(), path);

    // Decoding replaces invalid bytes with U+FFFD, so a file that is not valid UTF-8 would differ
    // once encoded again.
    const QByteArray file = readFile(m_store.fileName());
    // Plain UTF-8 text, whatever the values.
    QCOMPARE(QString::fromUtf8(file).toUtf8(), file);
    if (!pathLine.isEmpty()) {
        // Splitting first means that the whole line has to match, not just a part of it.
        QVERIFY2(file.split('\n').contains(pathLine), file.constData());
        return;
    }
    const QString reference = m_dir->filePath(QStringLiteral("reference.conf"));
    {
        // QSettings writes its changes out when it is destroyed, so this block has to end before
        // the reference file is read.
        QSettings settings(reference, QSettings::IniFormat);
        settings.setValue(QStringLiteral("Settings/ID"), id);
        settings.setValue(QStringLiteral("Settings/Path"), path);
        settings.setValue(QStringLiteral("Settings/Version"), QStringLiteral("4.0.0"));
    }
    QCOMPARE(file, readFile(reference));
}

void tst_SettingsStore::seesAnotherCopysWrite()
{
    m_store.writeDayRecord(QStringLiteral("first"), QStringLiteral("/opt/Quillbox"),
                           QStringLiteral("4.0.0"));
    QCOMPARE(m_store.readId(), QStringLiteral("first"));
    // The stamp from 2001 is older than the store's own write. A store that looked only for a
    // later time would go on answering "first".
    writeFile(m_store.fileName(), "[Settings]\nID=second\nPath=/opt/Quillbox\nVersion=4.0.0\n",
              QDateTime(QDate(2001, 1, 1), QTime(0, 0)));
    QCOMPARE(m_store.readId(), QStringLiteral("second"));
}

void tst_SettingsStore::seesEachOfQuickWrites()
{
    // Records of one size, written faster than the file system's clock ticks.
    for (int i = 0; i < 40; ++i) {
        // The remainder keeps the ID at three characters, id0 to id9, so the file size stays the
        // same while neighbouring records still differ, 9 being followed by 0. Neither size nor
        // time stamp can then be relied on to show the change.
        const QString id = QStringLiteral("id%1").arg(i % 10);
        m_store.writeDayRecord(id, QStringLiteral("/opt/Quillbox"), QStringLiteral("4.0.0"));
        QCOMPARE(m_store.readId(), id);
    }
}

// With fromNewSize the limit is added to the size of the new file: -1 leaves it one byte short and
// 0 lets it just fit. Without it the limit is an absolute number of bytes.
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
    QTest::newRow("no file yet, one byte short") << QString() << shortPath << -1LL << true << false;
    QTest::newRow("over a record, limit 0") << shortPath << shortPath << 0LL << false << false;
    QTest::newRow("over a record, limit below the old size")
        << longPath << shortPath << 16LL << false << false;
    // The long path adds over 300 bytes, so this limit would let the old file be written again but
    // stops the new one at its last byte.
    QTest::newRow("over a record, limit between old and new size")
        << shortPath << longPath << -1LL << true << false;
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
    // Measuring in another folder leaves the test's own without a file, which the "no file yet"
    // rows depend on. The path has to be set back before the old record is written.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, scratch.path());
    m_store.writeDayRecord(id, newPath, version);
    const QByteArray newFile = readFile(m_store.fileName());
    QVERIFY(!newFile.isEmpty());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir->path());

    if (!oldPath.isNull())
        m_store.writeDayRecord(id, oldPath, version);
    // Empty when the row has no old file; the comparison with it is made only in the branch where
    // one existed.
    const QByteArray oldFile = readFile(m_store.fileName());
    const QString folder = QFileInfo(m_store.fileName()).absolutePath();
    if (fromNewSize)
        limit += newFile.size();

    // The limit holds for one write, in a child process of its own.
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // Exit codes: 0 written, 1 refused as a full disk, 2 another QuillboxError, 3 the limit
        // could not be set. Only 0 and 1 are ever expected, so a limit that did not take hold
        // fails the test.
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
        // _exit() runs no destructors, so the child neither deletes the temporary folders that the
        // parent still uses nor carries on with the test run.
        _exit(code);
    }
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    // Going over a file size limit raises SIGXFSZ, which ends a process by default. Such a child
    // has no exit code, so this must hold before WEXITSTATUS is read.
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), written ? 0 : 1); // 1: refused as a full disk

    if (written) {
        QCOMPARE(readFile(m_store.fileName()), newFile);
        QCOMPARE(entries(folder), QStringList(QStringLiteral("Quillbox.conf")));
    } else if (oldPath.isNull()) {
        // The store may or may not have created the folder by the time it fails; the listing is
        // empty either way.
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
    // The length is given because the content starts with a zero byte, at which a plain C string
    // would end. The tenth byte is the literal's own terminating zero.
    QTest::newRow("binary") << QByteArray("\x00\x01\x02\xff\xfe[\n=\n", 10);
}

void tst_SettingsStore::replacesDamagedFile()
{
    QFETCH(QByteArray, content);
    writeFile(m_store.fileName(), content, QDateTime(QDate(2001, 1, 1), QTime(0, 0)));
    m_store.readId(); // whatever it makes of it, it must not stop the write below

    m_store.writeDayRecord(QStringLiteral("fresh"), QStringLiteral("/opt/Quillbox"),
                           QStringLiteral("4.0.0"));
    // The new record must be readable both ways, so nothing of the damaged content may be left to
    // confuse either reader.
    QCOMPARE(m_store.readId(), QStringLiteral("fresh"));
    QSettings asUpdater(m_store.fileName(), QSettings::IniFormat);
    QCOMPARE(asUpdater.value(QStringLiteral("Settings/ID")).toString(), QStringLiteral("fresh"));
}

void tst_SettingsStore::ignoresOtherFiles()
{
    // An organization-wide file beside ours must not supply a record.
    writeFile(m_dir->filePath(QStringLiteral("Quillbox.conf")), "[Settings]\nID=foreign\n",
              QDateTime(QDate(2001, 1, 1), QTime(0, 0)));
    // The store's own file, one folder deeper, does not exist here. By default QSettings falls
    // back to the organization's file for a missing key, which would give "foreign".
    QCOMPARE(m_store.readId(), std::nullopt);
}

void tst_SettingsStore::errorsTheUserSees_data()
{
    QTest::addColumn<StoreFault>("fault");
    QTest::addColumn<bool>("hadFile");
    QTest::addColumn<qint32>("number");
    QTest::addColumn<QString>("description"); // followed by the file's name
    QTest::addColumn<bool>("replaced");       // the new file stands all the same

    using namespace StoreErrors;
    // Qt Test checks the type of a value streamed into a row against its column, so the numbers
    // are first copied to exactly qint32.
    const qint32 accessDenied = AccessDenied;
    const qint32 diskFull = DiskFull;
    const qint32 writeFault = WriteFault;
    const QString denied = deniedText();
    const QString full = fullText();
    const QString fault = faultText();

    QTest::newRow("access denied: the name is a folder")
        << StoreFault::PathIsDirectory << false << accessDenied << denied << false;
    for (const bool hadFile : {false, true}) {
        const char* over = hadFile ? "over a record" : "no file yet";
        QTest::addRow("write fault: the file's sync fails, %s", over)
            << StoreFault::FileSyncEio << hadFile << writeFault << fault << false;
        QTest::addRow("disk full: the file's sync finds no room, %s", over)
            << StoreFault::FileSyncNoSpace << hadFile << diskFull << full << false;
    }
    // The folder is synced after the rename, so this write reports an error although the new
    // record is already in place; hence replaced is true.
    QTest::newRow("write fault: the folder's sync fails")
        << StoreFault::FolderSyncEio << true << writeFault << fault << true;
}

void tst_SettingsStore::errorsTheUserSees()
{
    QFETCH(StoreFault, fault);
    QFETCH(bool, hadFile);
    QFETCH(qint32, number);
    QFETCH(QString, description);
    QFETCH(bool, replaced);
    const QString name = m_store.fileName();
    const QString folder = QFileInfo(name).absolutePath();

    // Either branch leaves the folder in place. The PathIsDirectory row needs that, because
    // mkdir() below does not create missing parents.
    if (hadFile)
        m_store.writeDayRecord(QStringLiteral("old"), QStringLiteral("/opt/Quillbox"),
                               QStringLiteral("4.0.0"));
    else
        QVERIFY(QDir().mkpath(folder));
    const QByteArray before = readFile(name);
    if (fault == StoreFault::PathIsDirectory)
        QVERIFY(QDir().mkdir(name));

    // Set up only after the old record is written, so that the injected errors hit just the write
    // under test.
    SyncSeam seam;
    seam.failFileWith = fault == StoreFault::FileSyncEio       ? EIO
                        : fault == StoreFault::FileSyncNoSpace ? ENOSPC
                                                               : 0;
    seam.failFolderWith = fault == StoreFault::FolderSyncEio ? EIO : 0;

    // Kept outside the try block so that a write which throws nothing is caught by the has_value()
    // check.
    std::optional<QuillboxError> error;
    try {
        m_store.writeDayRecord(QStringLiteral("new"), QStringLiteral("/opt/Quillbox"),
                               QStringLiteral("4.0.0"));
    } catch (const QuillboxError& e) {
        error = e;
    }
    QVERIFY(error.has_value());
    QCOMPARE(error->number(), number);
    QCOMPARE(error->description(), description + QDir::toNativeSeparators(name));

    // Nothing is left beside the file, and a refused file is the old one byte for byte.
    const bool present = hadFile || replaced || fault == StoreFault::PathIsDirectory;
    // A name taken by a folder also counts as present. The list must match exactly, so a leftover
    // temporary or lock file fails the test.
    QCOMPARE(entries(folder),
             present ? QStringList(QStringLiteral("Quillbox.conf")) : QStringList());
    if (fault == StoreFault::PathIsDirectory)
        QVERIFY(QFileInfo(name).isDir());
    else if (replaced)
        QCOMPARE(m_store.readId(), QStringLiteral("new"));
    else
        QCOMPARE(readFile(name), before);
    // The old record must also still be readable through the store after the failed write, not
    // only unchanged on disk.
    if (!replaced && hadFile)
        QCOMPARE(m_store.readId(), QStringLiteral("old"));
}

void tst_SettingsStore::syncsEachWriteThenItsFolder()
{
    const QString name = m_store.fileName();
    m_store.writeDayRecord(QStringLiteral("one"), QStringLiteral("/opt/Quillbox"),
                           QStringLiteral("4.0.0"));

    // The new file's data is on disk before it takes the old one's name, and the folder is
    // synced once the name is the new file's.
    SyncSeam seam;
    QStringList seen;
    // Runs at each sync and reads the file under its final name: finding ID=two there means that
    // the rename has already happened. The first write above provides the old file that is seen
    // until then.
    seam.onSync = [&](SyncTarget target) {
        seen << (target == SyncTarget::File ? QStringLiteral("file ") : QStringLiteral("folder ")) +
                    (readFile(name).contains("ID=two") ? QStringLiteral("after the rename")
                                                       : QStringLiteral("before the rename"));
    };
    m_store.writeDayRecord(QStringLiteral("two"), QStringLiteral("/opt/Quillbox"),
                           QStringLiteral("4.0.0"));
    // Comparing the whole list checks the order and also that no further sync took place.
    QCOMPARE(seen, QStringList({QStringLiteral("file before the rename"),
                                QStringLiteral("folder after the rename")}));

    // Every write, the first one of a new folder included, syncs once each.
    seam.onSync = nullptr;
    // Counting starts again from zero, without the write that was observed above.
    seam.fileSyncs = seam.folderSyncs = 0;
    QTemporaryDir other;
    // The store has not written under this path yet, so the first of the three writes has to
    // create its folder as well. init() sets the path anew before the next test.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, other.path());
    for (int i = 0; i < 3; ++i)
        m_store.writeDayRecord(QStringLiteral("n%1").arg(i), QStringLiteral("/opt/Quillbox"),
                               QStringLiteral("4.0.0"));
    QCOMPARE(seam.fileSyncs, 3);
    QCOMPARE(seam.folderSyncs, 3);
}

void tst_SettingsStore::lockBesideTheFile()
{
    // The lock QSettings itself takes to write this file: a copy writing through QSettings
    // and one writing through the store exclude each other.
    m_store.setLockTimeout(300);
    const std::unique_ptr<QLockFile> held = m_store.lock();
    QVERIFY(held);
    QVERIFY(QFile::exists(m_store.fileName() + QStringLiteral(".lock")));

    // Held elsewhere: refused once the wait is over, as a store that cannot be written.
    QElapsedTimer waited;
    waited.start();
    std::optional<QuillboxError> error;
    try {
        // The same store asks again while the first lock is held. The lock belongs to the
        // QLockFile object and not to the process, so this call has to wait and then throw.
        m_store.lock();
    } catch (const QuillboxError& e) {
        error = e;
    }
    // The lower bound shows that the full 300 ms were waited; the upper one is wide so that a slow
    // machine does not fail the test.
    QVERIFY(waited.elapsed() >= 300);
    QVERIFY(waited.elapsed() < 10000);
    QVERIFY(error.has_value());
    QCOMPARE(error->number(), StoreErrors::AccessDenied);
    QCOMPARE(error->description(),
             StoreErrors::deniedText() + QDir::toNativeSeparators(m_store.fileName()));

    held->unlock();
    // The returned lock is a temporary that is destroyed at the end of this statement. That
    // releases it and removes the lock file, as the next line checks.
    QVERIFY(m_store.lock());
    QVERIFY(!QFile::exists(m_store.fileName() + QStringLiteral(".lock")));
}

void tst_SettingsStore::lockOfADeadCopyIsTaken()
{
    // A copy that died holding the lock leaves its lock file behind.
    const QString lockName = m_store.fileName() + QStringLiteral(".lock");
    // Nothing has been written in this test yet, so the folder for the lock file has to be created
    // by hand.
    QVERIFY(QDir().mkpath(QFileInfo(lockName).absolutePath()));
    const std::optional<QByteArray> died = RunInChild([&] {
        QLockFile lock(lockName);
        if (!lock.tryLock(0))
            return QByteArray("not locked");
        // Leaving through _exit() skips the destructor of QLockFile, which would release the lock
        // and delete its file.
        _exit(0); // holding it, as a crash would
    });
    QVERIFY(died.has_value());
    QVERIFY(QFile::exists(lockName));

    // Taken at once, well before the wait for a live copy is over.
    m_store.setLockTimeout(5000);
    // QLockFile records the owner's process id and treats the lock as stale once that process is
    // gone. Waiting out the timeout would take 5000 ms, so finishing under 4000 shows that the
    // lock was taken over.
    QElapsedTimer waited;
    waited.start();
    QVERIFY(m_store.lock());
    QVERIFY(waited.elapsed() < 4000);
}

// Only names made of the file's own name, a short middle part and .new are to be cleaned up, and
// only once they are old enough. The other rows each break one of these conditions and must be
// left alone.
void tst_SettingsStore::leftoversOfKilledWrites_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("ageMinutes");
    QTest::addColumn<bool>("removed");
    QTest::newRow("killed write, an hour ago")
        << QStringLiteral("Quillbox.conf.1k3x9q.new") << 60 << true;
    QTest::newRow("killed write, last year")
        << QStringLiteral("Quillbox.conf.zz.new") << 60 * 24 * 365 << true;
    // Another copy may be writing this very moment.
    QTest::newRow("a write in progress")
        << QStringLiteral("Quillbox.conf.1k3x9q.new") << 0 << false;
    QTest::newRow("not a name the store makes")
        << QStringLiteral("Quillbox.conf.My Notes.new") << 60 << false;
    QTest::newRow("another file's") << QStringLiteral("Other.conf.1k3x9q.new") << 60 << false;
    QTest::newRow("the user's copy") << QStringLiteral("Quillbox.conf.new") << 60 << false;
}

void tst_SettingsStore::leftoversOfKilledWrites()
{
    QFETCH(QString, name);
    QFETCH(int, ageMinutes);
    QFETCH(bool, removed);
    const QString folder = QFileInfo(m_store.fileName()).absolutePath();
    const QString leftover = folder + u'/' + name;
    // Creates the folder too, as the store has not written yet. An age of 60 minutes puts the
    // stamp 3600 seconds back, and an age of 0 makes the file look as if it were being written
    // now.
    writeFile(leftover, "[Settings]\nID=half\n",
              QDateTime::currentDateTime().addSecs(-60 * qint64(ageMinutes)));

    // The cleanup is part of an ordinary write; the test makes no separate call for it.
    m_store.writeDayRecord(QStringLiteral("c2VjcmV0"), QStringLiteral("/opt/Quillbox"),
                           QStringLiteral("4.0.0"));
    QCOMPARE(m_store.readId(), QStringLiteral("c2VjcmV0"));
    QCOMPARE(QFile::exists(leftover), !removed);
    QStringList expected{QStringLiteral("Quillbox.conf")};
    if (!removed)
        expected << name;
    // entries() returns sorted names, so the expected list must be sorted too:
    // Other.conf.1k3x9q.new comes before Quillbox.conf, the other names after it. This sort heeds
    // case while QDir's does not, but for these names both give the same order.
    expected.sort();
    QCOMPARE(entries(folder), expected);
}

QTEST_GUILESS_MAIN(tst_SettingsStore)
#include "tst_SettingsStore.moc"
