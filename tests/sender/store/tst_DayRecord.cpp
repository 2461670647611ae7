/*
 * Checks a per-day message counter kept as one enciphered record: eight digits, the date as ddMMyy
 * followed by a two-digit count, so 21020505 means five messages on 21 February 2005. Each test
 * plants a record in a settings file under a fresh temporary folder, runs DayRecord against a
 * clock the test controls, and then compares both the returned count and what the file holds.
 * Faults are switched on and off around those calls to show that a refused write keeps the message
 * in memory and that it is added to the stored count later. The last group forks real processes
 * over the same file to check that no message is lost between copies. Setup and cleanup run around
 * each data row, so faults and paths must not leak from one row to the next.
 */
#include "FileFaults.h"
#include "QuillboxError.h"
#include "StoreErrors.h"
#include "SyncSeam.h"
#include "store/DayRecord.h"
#include "store/RecordCipher.h"
#include "store/SettingsStore.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <memory>
#include <poll.h>
#include <sys/stat.h>

namespace {

const QString kFolder = QStringLiteral("/opt/Quillbox");

// Independent of the code under test: Qt's own two-digit date format.
QString datePart(const QDate& date)
{
    return date.toString(QStringLiteral("ddMMyy"));
}

// Builds a local time. The default of noon keeps tests that don't care about the hour well away
// from the change of day.
QDateTime at(int year, int month, int day, int hour = 12, int minute = 0, int second = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second));
}

// Opens the settings file directly, without SettingsStore, so a test can plant or inspect values
// independently of the class it checks. It follows the path set in init(), so it must be called
// after that. Returning by value relies on guaranteed copy elision, since QSettings cannot be
// copied.
QSettings rawStore()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Quillbox"),
                     QStringLiteral("Quillbox"));
}

// The ways a store can refuse writing. Root ignores file modes, so the first two only run
// for an ordinary user; the others fail for anyone (the immutable attribute where the file
// system and the process's capabilities allow setting it).
enum class Unwritable {
    ReadOnlyFileAndFolder,
    ReadOnlyFolder,
    ImmutableFileAndFolder,
    FileSizeLimit,
    PathIsDirectory,
    FolderUnderFile,
    FailingSync,       // the disk does not take the data (an I/O error on fdatasync)
    FailingFolderSync, // the same for the folder, once the new file has taken the name
    LockHeld           // another copy holds the store's lock past the wait
};

using namespace StoreErrors;

// One byte through a pipe: the turn passes from one copy to the other. False when none came
// within the bound.
bool waitForTurn(int fd)
{
    // poll() also reports a closed pipe as an event; read() then returns 0 rather than 1, so a
    // vanished partner counts as no turn instead of a false one. The bound of 20000 ms keeps a
    // stuck copy from hanging the test run.
    pollfd p{fd, POLLIN, 0};
    char token = 0;
    return poll(&p, 1, 20000) == 1 && read(fd, &token, 1) == 1;
}

void passTurn(int fd)
{
    const char token = 't';
    // The result is dropped because a failed write shows up on the other side, where waitForTurn()
    // runs out of time and returns false.
    [[maybe_unused]] const ssize_t n = write(fd, &token, 1);
}

// Sets a file's or folder's modification time far back, to tell later changes from it.
bool stampLongAgo(const QString& path)
{
    const timespec times[2] = {{978307200, 0}, {978307200, 0}}; // 1 January 2001
    return utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// Finds out by trial whether file modes bind this process: it makes a file read-only and tries to
// open it for writing. For root the open succeeds and the answer is false. A probe that cannot be
// created also gives false, which skips the rows that depend on modes.
bool fileModesEnforced(const QString& folder)
{
    const QString probe = QDir(folder).filePath(QStringLiteral("mode-probe"));
    QFile file(probe);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.close();
    file.setPermissions(QFile::ReadOwner);
    const bool enforced = !file.open(QIODevice::ReadWrite);
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    file.remove();
    return enforced;
}

bool immutableSupported(const QString& folder)
{
    const QString probe = QDir(folder).filePath(QStringLiteral("immutable-probe"));
    QFile file(probe);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.close();
    const bool supported = SetImmutable(probe, true);
    // The attribute has to come off before remove(), because an immutable file cannot be deleted.
    SetImmutable(probe, false);
    file.remove();
    return supported;
}

} // namespace

// Qt Test calls the private slots in order. A slot whose name ends in _data supplies the rows for
// the slot of the same name, and init() and cleanup() run around each row. The members hold the
// state of one row, but the object itself lives for the whole run, so whatever a row changes in
// them has to be reset.
class tst_DayRecord : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void firstStart();
    void todayRecord_data();
    void todayRecord();
    void ninthThenTenth();
    void sentCount_data();
    void sentCount();
    void otherDay_data();
    void otherDay();
    void dateChangeWhileRunning();
    void dateFormat_data();
    void dateFormat();
    void noRecord_data();
    void noRecord();
    // Uses the same unreadable values as noRecord(), but the test goes straight to a send without
    // a check before it.
    void damagedRecordThenSend_data() { noRecord_data(); }
    void damagedRecordThenSend();
    void unwritableStore_data();
    void unwritableStore();
    void unwritableFirstStart_data() { unwritableStore_data(); }
    void unwritableFirstStart();
    void countsInMemoryWhileRefused_data();
    void countsInMemoryWhileRefused();
    void memoryCountEndsWithTheDay();
    void heldCountStoredAtExit_data();
    void heldCountStoredAtExit();
    void twoCopiesShareOneCount();
    void twoCopiesByTurnsHoldTheLimit();
    void otherCopysSlowWrite_data();
    void otherCopysSlowWrite();
    void counterCaption_data();
    void counterCaption();

private:
    // Makes a record that asks for the time through the lambda, so changing m_now moves the clock
    // of a DayRecord that already exists. Calling this twice gives two records over the same
    // store, which stands for a restart of the program.
    DayRecord dayRecord()
    {
        return DayRecord(
            m_store, m_cipher, [this] { return m_now; }, kFolder);
    }
    void storeRecord(const QString& record);
    void storeRawId(const QString& raw);
    std::optional<QString> storedRecord() const;
    QString today() const { return datePart(m_now.date()); }
    // Returns true when the fault can be made here and the test may go on; callers skip on false.
    bool skipUnless(Unwritable how);
    void makeUnwritable(Unwritable how);
    void makeWritable(Unwritable how);

    // Root of the settings path for one row; recreated in init() and deleted in cleanup().
    std::unique_ptr<QTemporaryDir> m_dir;
    QDateTime m_now;
    SettingsStore m_store;
    RecordCipher m_cipher{"testkeyq"};
    // Contents of the settings file while a directory takes its place. Null means there was no
    // file to put back.
    QByteArray m_savedFile;
    // This pointer and the two after it each hold a fault in force for as long as the object
    // lives; resetting the pointer ends the fault.
    std::unique_ptr<FileSizeLimit> m_sizeLimit;
    std::unique_ptr<SyncSeam> m_syncSeam;
    std::unique_ptr<QLockFile> m_otherCopysLock;
};

void tst_DayRecord::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
}

void tst_DayRecord::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir->path());
    // m_store is built once, before any init() runs, so this proves that it follows the path just
    // set. Without that, rows would share a file or write outside the temporary folder.
    QCOMPARE(m_store.fileName(), m_dir->filePath(QStringLiteral("Quillbox/Quillbox.conf")));
    m_now = at(2005, 2, 21);
    m_savedFile.clear();
}

// Runs after failed rows too, when makeWritable() may not have been reached, so it undoes each
// kind of fault whether or not it was made.
void tst_DayRecord::cleanup()
{
    // Leave nothing read-only behind, or the temporary folder cannot be removed.
    m_sizeLimit.reset();
    m_syncSeam.reset();
    // Releasing the lock removes its file, which has to happen while the folder still exists.
    m_otherCopysLock.reset();
    // The store is shared by all rows, so the short wait set for a held lock would otherwise carry
    // over to the next one.
    m_store.setLockTimeout(3000);
    // Built from m_dir rather than from the store's file name, because one fault points the
    // settings path elsewhere and init() is what points it back.
    const QString folder = m_dir->filePath(QStringLiteral("Quillbox"));
    // The immutable attribute goes first: while it is set, the permission changes below would be
    // refused.
    SetImmutable(folder, false);
    SetImmutable(QDir(folder).filePath(QStringLiteral("Quillbox.conf")), false);
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile::setPermissions(QDir(folder).filePath(QStringLiteral("Quillbox.conf")),
                          QFile::ReadOwner | QFile::WriteOwner);
    m_dir.reset();
}

// Writes a plain record such as 21020505 through the store itself, so it is subject to the same
// lock and the same faults as DayRecord. Tests therefore plant their record before making the
// store unwritable.
void tst_DayRecord::storeRecord(const QString& record)
{
    m_store.writeDayRecord(m_cipher.encrypt(record), kFolder, QStringLiteral("4.0.0"));
}

// Puts the text into the file exactly as given, without enciphering it, which is how damaged
// records get in. The explicit sync makes the file hold the value, and a failed write visible,
// before the test goes on.
void tst_DayRecord::storeRawId(const QString& raw)
{
    QSettings settings = rawStore();
    settings.setValue(QStringLiteral("Settings/ID"), raw);
    settings.sync();
    QCOMPARE(settings.status(), QSettings::NoError);
}

// Reads the file through the store and deciphers what it finds. No ID in the settings gives
// nullopt, which a test can tell apart from a record with a count of zero.
std::optional<QString> tst_DayRecord::storedRecord() const
{
    const std::optional<QString> id = m_store.readId();
    if (!id)
        return std::nullopt;
    return m_cipher.decrypt(*id);
}

void tst_DayRecord::firstStart()
{
    DayRecord record = dayRecord();
    const LimitCheck check = record.CheckDailyLimit();
    QVERIFY(check.allowed);
    // No count at all, rather than 0, tells the caller that there was no record to read; the check
    // then creates one. The second check below finds that record and answers 0.
    QCOMPARE(check.count, std::nullopt);
    QCOMPARE(storedRecord(), QStringLiteral("21020500"));

    QSettings settings = rawStore();
    QCOMPARE(settings.value(QStringLiteral("Settings/Path")).toString(), kFolder);
    QCOMPARE(settings.value(QStringLiteral("Settings/Version")).toString(),
             QStringLiteral("4.0.0"));

    // Searches the raw bytes of the file for the plain record, to make sure that only its
    // enciphered form was written.
    QFile file(m_store.fileName());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!file.readAll().contains("21020500"));

    // The second start of the day finds the record it made.
    QCOMPARE(record.CheckDailyLimit().count, 0);
}

// The limit is ten: 09 still allows a send, 10 does not. The shown count is capped at the limit,
// so stored counts of 11 and 99 both appear as 10.
void tst_DayRecord::todayRecord_data()
{
    QTest::addColumn<QString>("count");
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<int>("shown");
    QTest::newRow("none yet") << "00" << true << 0;
    QTest::newRow("five") << "05" << true << 5;
    QTest::newRow("nine") << "09" << true << 9;
    QTest::newRow("limit at start") << "10" << false << 10;
    QTest::newRow("over the limit shows ten") << "11" << false << 10;
    QTest::newRow("far over the limit") << "99" << false << 10;
}

void tst_DayRecord::todayRecord()
{
    QFETCH(QString, count);
    QFETCH(bool, allowed);
    QFETCH(int, shown);
    storeRecord(today() + count);
    const QString before = *m_store.readId();
    const QString folder = QFileInfo(m_store.fileName()).absolutePath();
    // Creating or deleting any file in a folder updates the folder's modification time. Setting it
    // to a known past value lets the last line detect even a lock file that came and went. This
    // must follow storeRecord(), which changes the folder itself.
    QVERIFY(stampLongAgo(folder));
    // Created only after the record is planted, so that the syncs it counts belong to the check
    // alone.
    const SyncSeam seam;

    const LimitCheck check = dayRecord().CheckDailyLimit();
    QCOMPARE(check.allowed, allowed);
    QCOMPARE(check.count, shown);
    // A check writes nothing: no sync, not even a lock file made and removed in the folder.
    QCOMPARE(*m_store.readId(), before);
    QCOMPARE(seam.fileSyncs + seam.folderSyncs, 0);
    QCOMPARE(QFileInfo(folder).lastModified(), QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC));
}

// Follows one record object across the limit: the check shows 9 and allows the send, the send
// stores 10, and the next check refuses.
void tst_DayRecord::ninthThenTenth()
{
    storeRecord(today() + "09");
    DayRecord record = dayRecord();
    QCOMPARE(record.CheckDailyLimit().count, 9);
    QCOMPARE(record.RecordSentMessage().count, 10);
    QCOMPARE(storedRecord(), today() + "10");

    const LimitCheck check = record.CheckDailyLimit();
    QVERIFY(!check.allowed);
    QCOMPARE(check.count, 10);
}

void tst_DayRecord::sentCount_data()
{
    QTest::addColumn<QString>("count");
    QTest::addColumn<int>("next");
    QTest::addColumn<QString>("stored");
    QTest::newRow("first of the day") << "00" << 1 << "01";
    QTest::newRow("sixth") << "05" << 6 << "06";
    // Two copies running at once can both pass the check at nine.
    QTest::newRow("past the limit") << "10" << 11 << "11";
    // A count of 100 would make the record nine characters long, which is read as no record at all
    // and would let the day start again from zero. The count therefore stays at 99, still far over
    // the limit.
    QTest::newRow("no room past two digits") << "99" << 99 << "99";
}

// A send is counted whatever the limit says, since the message has already gone out; holding the
// limit is the task of the check before it. The store also receives the program folder along with
// the count.
void tst_DayRecord::sentCount()
{
    QFETCH(QString, count);
    QFETCH(int, next);
    QFETCH(QString, stored);
    storeRecord(today() + count);
    const SentCount sent = dayRecord().RecordSentMessage();
    QCOMPARE(sent.count, next);
    QVERIFY(!sent.notStored);
    QCOMPARE(storedRecord(), today() + stored);
    QSettings settings = rawStore();
    QCOMPARE(settings.value(QStringLiteral("Settings/Path")).toString(), kFolder);
}

// The rows differ from 21 February 2005 in the day, the month or the year alone, so a comparison
// that left out one part of the date would fail. A record from tomorrow counts as another day as
// well: what matters is that the dates are equal, not which is later.
void tst_DayRecord::otherDay_data()
{
    QTest::addColumn<QString>("record");
    QTest::newRow("yesterday at the limit") << "20020510";
    QTest::newRow("tomorrow") << "22020503";
    QTest::newRow("same day last month") << "21010504";
    QTest::newRow("same day last year") << "21020409";
}

// A check on a new day shows 0 but leaves the old record where it is. The first send then replaces
// it with a count of 1 instead of adding to the old one.
void tst_DayRecord::otherDay()
{
    QFETCH(QString, record);
    storeRecord(record);
    const QString before = *m_store.readId();

    DayRecord day = dayRecord();
    const LimitCheck check = day.CheckDailyLimit();
    QVERIFY(check.allowed);
    QCOMPARE(check.count, 0);
    QCOMPARE(*m_store.readId(), before); // left for the first send of the day to replace

    QCOMPARE(day.RecordSentMessage().count, 1);
    QCOMPARE(storedRecord(), today() + "01");
}

// The same record object lives across midnight. The two seconds from 23:59:59 to 0:00:01 turn a
// count of 7 into 0, so the day must be read from the clock on each call and not remembered from
// the start.
void tst_DayRecord::dateChangeWhileRunning()
{
    m_now = at(2005, 2, 21, 23, 59, 59);
    storeRecord(QStringLiteral("21020507"));
    DayRecord record = dayRecord();
    QCOMPARE(record.CheckDailyLimit().count, 7);

    m_now = at(2005, 2, 22, 0, 0, 1);
    const LimitCheck check = record.CheckDailyLimit();
    QVERIFY(check.allowed);
    QCOMPARE(check.count, 0);
    QCOMPARE(record.RecordSentMessage().count, 1);
    QCOMPARE(storedRecord(), QStringLiteral("22020501"));
}

void tst_DayRecord::dateFormat_data()
{
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QString>("expected");
    QTest::newRow("example") << at(2005, 2, 21) << "21020503";
    QTest::newRow("single digits") << at(2009, 1, 5) << "05010903";
    QTest::newRow("last day of 2099") << at(2099, 12, 31, 23, 59, 59) << "31129903";
    // Only two digits of the year are kept, so 2100 is written as 00, just like 2000 two rows
    // below.
    QTest::newRow("first day of 2100") << at(2100, 1, 1, 0, 0, 0) << "01010003";
    QTest::newRow("29 February 2000") << at(2000, 2, 29) << "29020003";
    QTest::newRow("29 February 2024") << at(2024, 2, 29) << "29022403";
}

void tst_DayRecord::dateFormat()
{
    QFETCH(QDateTime, now);
    QFETCH(QString, expected);
    m_now = now;
    DayRecord record = dayRecord();
    // The argument is the two-digit count as text; the date in front of it comes from the clock.
    // Reading the record back through a check shows that writing and parsing agree for each date.
    record.SaveDayRecord(QStringLiteral("03"));
    QCOMPARE(storedRecord(), expected);
    QCOMPARE(record.CheckDailyLimit().count, 3);
}

void tst_DayRecord::noRecord_data()
{
    QTest::addColumn<QString>("raw");
    const RecordCipher otherKey("otherkey");
    QTest::newRow("none marker in the clear") << "[none]";
    QTest::newRow("none marker enciphered") << m_cipher.encrypt(QStringLiteral("[none]"));
    QTest::newRow("empty") << "";
    QTest::newRow("garbage") << "%%% not a record %%%";
    QTest::newRow("record in the clear") << "21020509";
    QTest::newRow("another key") << otherKey.encrypt(QStringLiteral("21020509"));
    QTest::newRow("seven digits") << m_cipher.encrypt(QStringLiteral("2102050"));
    QTest::newRow("nine digits") << m_cipher.encrypt(QStringLiteral("210205091"));
    // These last four values are all eight characters long, so their length alone does not give
    // them away. A lenient number parser could accept the padded or negative count, and
    // QChar::isDigit() accepts Arabic-Indic digits; only ASCII digits in all eight places make a
    // record.
    QTest::newRow("letters") << m_cipher.encrypt(QStringLiteral("abcdefgh"));
    QTest::newRow("padded with a space") << m_cipher.encrypt(QStringLiteral("2102059 "));
    QTest::newRow("negative count") << m_cipher.encrypt(QStringLiteral("210205-1"));
    QTest::newRow("arabic-indic digits") << m_cipher.encrypt(QString::fromUtf8("٢١٠٢٠٥٠٩"));
}

// An unreadable value is treated like a first start: sending is allowed, no count is reported, and
// the value is overwritten with today's date and 00.
void tst_DayRecord::noRecord()
{
    QFETCH(QString, raw);
    storeRawId(raw);
    const LimitCheck check = dayRecord().CheckDailyLimit();
    QVERIFY(check.allowed);
    QCOMPARE(check.count, std::nullopt);
    QCOMPARE(storedRecord(), today() + "00");
}

// With no check beforehand, the send itself has to cope with the unreadable value: it counts from
// zero and stores 01 over it.
void tst_DayRecord::damagedRecordThenSend()
{
    QFETCH(QString, raw);
    storeRawId(raw);
    QCOMPARE(dayRecord().RecordSentMessage().count, 1);
    QCOMPARE(storedRecord(), today() + "01");
}

bool tst_DayRecord::skipUnless(Unwritable how)
{
    switch (how) {
    case Unwritable::ReadOnlyFileAndFolder:
    case Unwritable::ReadOnlyFolder:
        return fileModesEnforced(m_dir->path());
    case Unwritable::ImmutableFileAndFolder:
        return immutableSupported(m_dir->path());
    default:
        return true;
    }
}

// Puts one fault in force until makeWritable() or cleanup() ends it. QVERIFY returns only from
// this helper, not from the test that called it, so callers must look at
// QTest::currentTestFailed() afterwards. Cases that end in break go on to the probe at the bottom;
// those that return leave files that can still be opened, so the probe would wrongly fail for
// them.
void tst_DayRecord::makeUnwritable(Unwritable how)
{
    const QString file = m_store.fileName();
    const QString folder = QFileInfo(file).absolutePath();
    // In the first-start tests nothing has been written yet, and the faults below need the folder
    // to exist.
    QVERIFY(QDir().mkpath(folder));
    switch (how) {
    case Unwritable::ReadOnlyFileAndFolder:
        if (QFile::exists(file))
            QVERIFY(QFile::setPermissions(file, QFile::ReadOwner));
        // Read and search permission stay, so an existing record can still be read while nothing
        // new can be created in the folder.
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
        break;
    case Unwritable::ReadOnlyFolder:
        // The settings file itself keeps its write permission here. The write is refused because
        // it needs a new file beside the old one, which then takes its name.
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
        break;
    case Unwritable::ImmutableFileAndFolder:
        if (QFile::exists(file))
            QVERIFY(SetImmutable(file, true));
        QVERIFY(SetImmutable(folder, true));
        break;
    case Unwritable::FileSizeLimit:
        // Far below the size of a record, above nothing this test writes meanwhile.
        m_sizeLimit = std::make_unique<FileSizeLimit>(16);
        QVERIFY(m_sizeLimit->isActive());
        return; // files open and new files appear; their contents cannot be written
    case Unwritable::PathIsDirectory:
        if (QFile::exists(file)) {
            QFile saved(file);
            QVERIFY(saved.open(QIODevice::ReadOnly));
            // Kept for makeWritable(), since the file has to go before a directory can take its
            // name.
            m_savedFile = saved.readAll();
            saved.close();
            QVERIFY(saved.remove());
        }
        QVERIFY(QDir().mkdir(file));
        break;
    case Unwritable::FolderUnderFile: {
        const QString blocker = m_dir->filePath(QStringLiteral("blocker"));
        QFile plain(blocker);
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        // The new settings path runs through a plain file, so no folder can be created along it.
        // From here on the store's file name points below that file, and the record planted
        // earlier is out of reach but unharmed.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           blocker + QStringLiteral("/config"));
        break;
    }
    case Unwritable::FailingSync:
        m_syncSeam = std::make_unique<SyncSeam>();
        m_syncSeam->failFileWith = EIO;
        return; // the file can be made; its data never reaches the disk
    case Unwritable::FailingFolderSync:
        m_syncSeam = std::make_unique<SyncSeam>();
        m_syncSeam->failFolderWith = EIO;
        return; // the new file takes the name; the folder that holds it is not synced
    case Unwritable::LockHeld:
        m_otherCopysLock = std::make_unique<QLockFile>(file + QStringLiteral(".lock"));
        // Taken without waiting, as nobody else should hold it. The file name must match the lock
        // the store uses, or the fault would have no effect.
        QVERIFY(m_otherCopysLock->tryLock(0));
        m_store.setLockTimeout(100); // the wait itself is not under test here
        return;
    }
    // Make sure the store really refuses: neither the file nor a new file beside it opens.
    const QString target = m_store.fileName();
    QFile direct(target);
    QTemporaryFile beside(QFileInfo(target).absolutePath() + QStringLiteral("/probe.XXXXXX"));
    // One refusal is enough. With a read-only folder the file still opens but the probe beside it
    // does not; with a directory in the file's place it is the other way round.
    QVERIFY(!direct.open(QIODevice::ReadWrite) || !beside.open());
}

// Ends the fault made by makeUnwritable() and leaves the stored record as it was before. The
// shortened lock wait stays in force until cleanup().
void tst_DayRecord::makeWritable(Unwritable how)
{
    const QString file = m_store.fileName();
    const QString folder = QFileInfo(file).absolutePath();
    switch (how) {
    case Unwritable::ReadOnlyFileAndFolder:
    case Unwritable::ReadOnlyFolder:
        QVERIFY(
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        if (QFile::exists(file))
            QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner));
        break;
    case Unwritable::ImmutableFileAndFolder:
        QVERIFY(SetImmutable(folder, false));
        if (QFile::exists(file))
            QVERIFY(SetImmutable(file, false));
        break;
    case Unwritable::FileSizeLimit:
        m_sizeLimit.reset();
        break;
    case Unwritable::PathIsDirectory:
        QVERIFY(QDir().rmdir(file));
        // On a first start there was no file to save, and the name is simply left free.
        if (!m_savedFile.isNull()) {
            QFile restored(file);
            QVERIFY(restored.open(QIODevice::WriteOnly));
            QCOMPARE(restored.write(m_savedFile), m_savedFile.size());
            // The buffered bytes must reach the file first, or their write stamps it anew.
            QVERIFY(restored.flush());
            // Put back by someone else, as QSettings must see it.
            QVERIFY(restored.setFileTime(at(2001, 1, 1), QFileDevice::FileModificationTime));
        }
        break;
    case Unwritable::FolderUnderFile:
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir->path());
        break;
    case Unwritable::FailingSync:
    case Unwritable::FailingFolderSync:
        m_syncSeam.reset();
        break;
    case Unwritable::LockHeld:
        m_otherCopysLock.reset();
        break;
    }
}

// The readable column says whether the old record can still be read while writing fails. That
// decides what a send counts from: the stored 5 or nothing.
void tst_DayRecord::unwritableStore_data()
{
    QTest::addColumn<Unwritable>("how");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<qint32>("number");
    QTest::addColumn<QString>("text");      // the description, followed by the file's name
    QTest::addColumn<bool>("storedAnyway"); // the file holds the new record all the same
    QTest::newRow("read-only file and folder")
        << Unwritable::ReadOnlyFileAndFolder << true << AccessDenied << deniedText() << false;
    QTest::newRow("read-only folder")
        << Unwritable::ReadOnlyFolder << true << AccessDenied << deniedText() << false;
    QTest::newRow("immutable file and folder")
        << Unwritable::ImmutableFileAndFolder << true << AccessDenied << deniedText() << false;
    QTest::newRow("file size limit")
        << Unwritable::FileSizeLimit << true << DiskFull << fullText() << false;
    QTest::newRow("settings path is a directory")
        << Unwritable::PathIsDirectory << false << AccessDenied << deniedText() << false;
    QTest::newRow("config folder under a file")
        << Unwritable::FolderUnderFile << false << AccessDenied << deniedText() << false;
    QTest::newRow("failing sync") << Unwritable::FailingSync << true << WriteFault << faultText()
                                  << false;
    // The one row where the file holds the new record despite the error: the rename succeeded and
    // only the sync of the folder after it failed. The send must then report its result as not
    // confirmed instead of not stored.
    QTest::newRow("failing folder sync after the rename")
        << Unwritable::FailingFolderSync << true << WriteFault << faultText() << true;
    QTest::newRow("lock held by another copy")
        << Unwritable::LockHeld << true << AccessDenied << deniedText() << false;
}

// Starts from a stored 05. If the record can be read, the refused send shows 6; if not, it knows
// of its own message only and shows 1. Once the store is writable again, both end at 06, because
// the held message is added to the stored 05 and the memory count does not replace it.
void tst_DayRecord::unwritableStore()
{
    QFETCH(Unwritable, how);
    QFETCH(bool, readable);
    QFETCH(qint32, number);
    QFETCH(QString, text);
    QFETCH(bool, storedAnyway);
    if (!skipUnless(how))
        QSKIP("this fault cannot be made here (file modes for root, or no immutable attribute)");

    storeRecord(today() + "05");
    makeUnwritable(how);
    // A failed QVERIFY inside makeUnwritable() ended only that helper; without this test the rest
    // would run against a store that is not really refusing.
    if (QTest::currentTestFailed())
        return;
    DayRecord record = dayRecord();

    if (readable)
        QCOMPARE(record.CheckDailyLimit().count, 5);

    // The message went out: the count goes on, and the refusal comes with it; a count the
    // file holds all the same is not called unstored.
    const int expected = readable ? 6 : 1;
    const SentCount sent = record.RecordSentMessage();
    QCOMPARE(sent.count, expected);
    QCOMPARE(sent.notStored.has_value(), !storedAnyway);
    QCOMPARE(sent.notConfirmed.has_value(), storedAnyway);
    // Exactly one of the two errors is present, as the two lines above have just established, so
    // the dereference is valid.
    const QuillboxError& refusal = storedAnyway ? *sent.notConfirmed : *sent.notStored;
    QCOMPARE(refusal.number(), number);
    QCOMPARE(refusal.description(), text + QDir::toNativeSeparators(m_store.fileName()));

    // The refused write leaves no trace in the store, not even in this process's view of it,
    // unless it failed only after the new file had taken the name.
    const QString afterSend = today() + (storedAnyway ? "06" : "05");
    if (readable)
        QCOMPARE(storedRecord(), afterSend);
    makeWritable(how);
    QCOMPARE(storedRecord(), afterSend);
    // The next look at the store that finds it writable adds the message to the stored count,
    // also when the record could not be read at the send; a message stored already is not
    // added again.
    QCOMPARE(record.CheckDailyLimit().count, 6);
    QCOMPARE(storedRecord(), today() + "06");
}

// With no record, the check itself has to write one, so here the refusal arrives as a thrown
// QuillboxError. A send behaves differently: it returns the error beside the count, because its
// message has already gone out.
void tst_DayRecord::unwritableFirstStart()
{
    QFETCH(Unwritable, how);
    QFETCH(qint32, number);
    QFETCH(QString, text);
    QFETCH(bool, storedAnyway);
    if (!skipUnless(how))
        QSKIP("this fault cannot be made here (file modes for root, or no immutable attribute)");

    makeUnwritable(how);
    if (QTest::currentTestFailed())
        return;
    DayRecord record = dayRecord();
    std::optional<QuillboxError> error;
    try {
        record.CheckDailyLimit();
    } catch (const QuillboxError& e) {
        error = e;
    }
    QVERIFY(error.has_value());
    QCOMPARE(error->number(), number);
    QCOMPARE(error->description(), text + QDir::toNativeSeparators(m_store.fileName()));

    // Told once: later checks go by the count in memory.
    const LimitCheck again = record.CheckDailyLimit();
    QVERIFY(again.allowed);
    QCOMPARE(again.count, 0);

    makeWritable(how);
    if (storedAnyway)
        QCOMPARE(storedRecord(), today() + "00");
    else
        QCOMPARE(m_store.readId(), std::nullopt);
    // This check finds the store writable and creates the missing record. In the row where the
    // record was stored anyway, it finds 00 already there.
    QCOMPARE(record.CheckDailyLimit().count, 0);
    QCOMPARE(storedRecord(), today() + "00");
}

// All five faults leave the old record readable, so counting starts from the stored 5. Three
// refused sends bring it to 8, below the limit; five bring it to 10, the limit itself.
void tst_DayRecord::countsInMemoryWhileRefused_data()
{
    QTest::addColumn<Unwritable>("how");
    QTest::addColumn<int>("refusedSends");
    for (const auto& [name, how] :
         {std::pair("read-only file and folder", Unwritable::ReadOnlyFileAndFolder),
          std::pair("immutable file and folder", Unwritable::ImmutableFileAndFolder),
          std::pair("file size limit", Unwritable::FileSizeLimit),
          std::pair("failing sync", Unwritable::FailingSync),
          std::pair("lock held by another copy", Unwritable::LockHeld)}) {
        QTest::addRow("%s, store back at 8", name) << how << 3;
        QTest::addRow("%s, limit reached meanwhile", name) << how << 5;
    }
}

// While the store refuses, the file stays at 05 and the count rises in memory, where the limit
// applies just as it does to a stored count. With three refused sends the next one is the ninth
// and stores 09. With five, no further send is allowed, so it falls to the check to store 10.
void tst_DayRecord::countsInMemoryWhileRefused()
{
    QFETCH(Unwritable, how);
    QFETCH(int, refusedSends);
    if (!skipUnless(how))
        QSKIP("this fault cannot be made here (file modes for root, or no immutable attribute)");

    storeRecord(today() + "05");
    DayRecord record = dayRecord();
    QCOMPARE(record.CheckDailyLimit().count, 5);
    makeUnwritable(how);
    if (QTest::currentTestFailed())
        return;

    for (int count = 6; count <= 5 + refusedSends; ++count) {
        const SentCount sent = record.RecordSentMessage();
        QCOMPARE(sent.count, count);
        QVERIFY(sent.notStored.has_value());
        const LimitCheck check = record.CheckDailyLimit();
        QCOMPARE(check.allowed, count < DayRecord::DailyLimit);
        QCOMPARE(check.count, count);
    }
    QCOMPARE(storedRecord(), today() + "05");

    makeWritable(how);
    const int count = 5 + refusedSends;
    if (count < DayRecord::DailyLimit) {
        // The first write the store takes holds the true count.
        const SentCount sent = record.RecordSentMessage();
        QCOMPARE(sent.count, count + 1);
        QVERIFY(!sent.notStored);
        QCOMPARE(storedRecord(), today() + QStringLiteral("%1").arg(count + 1, 2, 10, QChar(u'0')));
    } else {
        // The limit holds, and the next check stores it for the next start.
        QCOMPARE(record.CheckDailyLimit().allowed, false);
        QCOMPARE(storedRecord(), today() + "10");
        // A new record object knows only what the file says, so this shows that a restart does not
        // get round the limit.
        QCOMPARE(dayRecord().CheckDailyLimit().allowed, false);
    }
}

// A held count belongs to its day. The tenth message of the 21st blocks sending until midnight and
// is then dropped, not carried over: the 22nd starts at 0, its refused first send is held, and the
// second one stores both as 22020502.
void tst_DayRecord::memoryCountEndsWithTheDay()
{
    m_now = at(2005, 2, 21, 23, 59, 0);
    storeRecord(today() + "09");
    DayRecord record = dayRecord();
    makeUnwritable(Unwritable::FileSizeLimit);
    QCOMPARE(record.RecordSentMessage().count, 10);
    QCOMPARE(record.CheckDailyLimit().allowed, false);

    m_now = at(2005, 2, 22, 0, 0, 1);
    const LimitCheck check = record.CheckDailyLimit();
    QVERIFY(check.allowed);
    QCOMPARE(check.count, 0);
    const SentCount sent = record.RecordSentMessage();
    QCOMPARE(sent.count, 1);
    QVERIFY(sent.notStored.has_value());
    makeWritable(Unwritable::FileSizeLimit);
    QCOMPARE(record.RecordSentMessage().count, 2);
    QCOMPARE(storedRecord(), QStringLiteral("22020502"));
}

// The stored column gives only the count; the date stays that of the 21st. Each row starts at 05
// with two refused sends, so a successful write at exit gives 07. If another copy has written 08
// meanwhile, the result is 08 + 2 = 10; taking the larger of 08 and 07 would lose two messages.
void tst_DayRecord::heldCountStoredAtExit_data()
{
    QTest::addColumn<Unwritable>("how");
    QTest::addColumn<bool>("writableAtExit");
    QTest::addColumn<QString>("othersRecord"); // another copy's write meanwhile, if any
    QTest::addColumn<bool>("nextDayAtExit");
    QTest::addColumn<QString>("stored");
    for (const auto& [name, how] : {std::pair("file size limit", Unwritable::FileSizeLimit),
                                    std::pair("failing sync", Unwritable::FailingSync),
                                    std::pair("lock held by another copy", Unwritable::LockHeld)}) {
        QTest::addRow("%s, writable at exit", name) << how << true << QString() << false << "07";
        QTest::addRow("%s, still refused at exit", name)
            << how << false << QString() << false << "05";
        // The other copy could not see this one's two messages: its count lacks them.
        QTest::addRow("%s, another copy sent three", name) << how << true << "08" << false << "10";
        QTest::addRow("%s, another copy sent one", name) << how << true << "06" << false << "08";
    }
    // The two held messages belong to a day that is over by the time of the exit, so they are not
    // written and the old record keeps its 05.
    QTest::newRow("a new day by the exit")
        << Unwritable::FileSizeLimit << true << QString() << true << "05";
}

// The inner block stands for the life of the program: destroying the record at its end is what
// writes the held count, with no call from the test.
void tst_DayRecord::heldCountStoredAtExit()
{
    QFETCH(Unwritable, how);
    QFETCH(bool, writableAtExit);
    QFETCH(QString, othersRecord);
    QFETCH(bool, nextDayAtExit);
    QFETCH(QString, stored);

    storeRecord(today() + "05");
    {
        DayRecord record = dayRecord();
        makeUnwritable(how);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(record.RecordSentMessage().notStored.has_value());
        QVERIFY(record.RecordSentMessage().notStored.has_value());
        QVERIFY(record.holdsUnsavedCount());
        if (writableAtExit)
            makeWritable(how);
        // Goes through the same store, so it needs the fault to be over; the rows that name
        // another copy's record are all writable at exit.
        if (!othersRecord.isNull())
            storeRecord(today() + othersRecord);
        if (nextDayAtExit)
            m_now = m_now.addDays(1);
    } // the program ends
    // Does nothing new where the fault had already ended: for the three faults used here it only
    // resets a pointer. It is needed for the rows still refused at exit, before the record is read
    // back.
    makeWritable(how);
    QCOMPARE(storedRecord(), QStringLiteral("210205") + stored);
}

// Checks that reading, adding and writing happen as one step across processes. If both copies read
// 07 and both wrote 08, a message would be lost and the total would fall short of 80. The number
// per copy keeps that total below 99, where the count stops rising and would hide a loss.
void tst_DayRecord::twoCopiesShareOneCount()
{
    // Two running copies count at once, each with a record of its own over the one file.
    constexpr int perCopy = 40;
    storeRecord(today() + "00");
    int start[2];
    QCOMPARE(pipe(start), 0);
    auto copy = [&] {
        char go = 0;
        pollfd p{start[0], POLLIN, 0};
        // Each copy waits for its own byte, so that both begin counting together and really
        // compete for the file, instead of the first finishing before the second has started.
        if (poll(&p, 1, 20000) != 1 || read(start[0], &go, 1) != 1)
            return QByteArray("never started");
        DayRecord record = dayRecord();
        int refused = 0;
        for (int i = 0; i < perCopy; ++i)
            refused += record.RecordSentMessage().notStored.has_value();
        return QByteArray::number(refused);
    };
    ForkedChild first(copy);
    ForkedChild second(copy);
    QVERIFY(first.isRunning() && second.isRunning());
    QCOMPARE(write(start[1], "gg", 2), 2);
    // The children have had their own descriptors since the fork, so closing these does not affect
    // them.
    close(start[0]);
    close(start[1]);

    QCOMPARE(first.finish(120000), QByteArray("0"));
    QCOMPARE(second.finish(120000), QByteArray("0"));
    QCOMPARE(storedRecord(), today() + QString::number(2 * perCopy));
}

void tst_DayRecord::twoCopiesByTurnsHoldTheLimit()
{
    // Two copies open at once, sending by turns: each sees the other's messages, and the
    // eleventh send of the day is refused in whichever copy tries it.
    storeRecord(today() + "00");
    int toFirst[2];
    int toSecond[2];
    QCOMPARE(pipe(toFirst), 0);
    QCOMPARE(pipe(toSecond), 0);
    auto copy = [&](int myTurn, int othersTurn) {
        DayRecord record = dayRecord();
        QByteArray seen; // the count each check showed, then "refused"
        // Six checks are enough for each copy to be refused, so twelve turns only bound the loop
        // should the limit not hold.
        for (int turn = 0; turn < 12; ++turn) {
            if (!waitForTurn(myTurn))
                return seen + "no turn";
            const LimitCheck check = record.CheckDailyLimit();
            if (!check.allowed) {
                // The turn is passed on even after a refusal, or the other copy would wait out its
                // time limit and never make its own last check.
                passTurn(othersTurn);
                return seen + "refused at " + QByteArray::number(check.count.value_or(-1));
            }
            seen += QByteArray::number(check.count.value_or(-1)) + ' ';
            if (record.RecordSentMessage().notStored)
                return seen + "not stored";
            passTurn(othersTurn);
        }
        return seen + "never refused";
    };
    // Each copy waits on the read end of its own pipe and writes to the other's, so only one of
    // them acts at a time. The first sees 0, 2, 4, 6, 8 and the second 1, 3, 5, 7, 9; after those
    // ten sends both are refused at 10.
    ForkedChild first([&] { return copy(toFirst[0], toSecond[1]); });
    ForkedChild second([&] { return copy(toSecond[0], toFirst[1]); });
    QVERIFY(first.isRunning() && second.isRunning());
    // The first token comes from the parent; without it both copies would wait for each other.
    passTurn(toFirst[1]);
    for (const int fd : {toFirst[0], toFirst[1], toSecond[0], toSecond[1]})
        close(fd);

    QCOMPARE(first.finish(120000), QByteArray("0 2 4 6 8 refused at 10"));
    QCOMPARE(second.finish(120000), QByteArray("1 3 5 7 9 refused at 10"));
    QCOMPARE(storedRecord(), today() + "10");
}

// The other copy stores 1 and this one holds 1. The next check adds them and shows 2; a send adds
// one more and shows 3; at exit no count is shown, but the record must still reach 02.
void tst_DayRecord::otherCopysSlowWrite_data()
{
    QTest::addColumn<QString>("next"); // what this copy does once the other copy's write is done
    QTest::addColumn<int>("shown");    // the count that step shows
    QTest::addColumn<QString>("stored");
    QTest::newRow("next check") << "check" << 2 << "02";
    QTest::newRow("next send") << "send" << 3 << "03";
    QTest::newRow("exit") << "exit" << 0 << "02";
}

void tst_DayRecord::otherCopysSlowWrite()
{
    // The other copy's write holds the lock past this copy's wait: the sync of its new file
    // lasts until this copy has given up and kept its own message in memory. Both messages
    // must end up in the record.
    QFETCH(QString, next);
    QFETCH(int, shown);
    QFETCH(QString, stored);
    storeRecord(today() + "00");
    int toOther[2];
    int toThis[2];
    QCOMPARE(pipe(toOther), 0);
    QCOMPARE(pipe(toThis), 0);
    // A failed QVERIFY or QCOMPARE returns from the test early; the guard closes the pipes on that
    // path too.
    const auto closePipes = qScopeGuard([&] {
        for (const int fd : {toOther[0], toOther[1], toThis[0], toThis[1]})
            close(fd);
    });
    ForkedChild other([&] {
        SyncSeam seam;
        seam.onSync = [&](SyncTarget target) {
            // Only the sync of the new file stops and waits. Doing the same at the folder sync
            // would make the copy wait for a second turn that nobody passes.
            if (target != SyncTarget::File)
                return;
            passTurn(toThis[1]);
            waitForTurn(toOther[0]);
        };
        const SentCount sent = dayRecord().RecordSentMessage();
        return QByteArray::number(sent.count) + (sent.notStored ? " not stored" : "");
    });
    QVERIFY(other.isRunning());
    // Once this token arrives, the other copy is in the middle of its write and holds the lock, so
    // the send below is certain to meet it.
    QVERIFY2(waitForTurn(toThis[0]), "the other copy never began its write");

    // Set after the fork, so only this process gives up early; the other copy keeps its usual
    // wait.
    m_store.setLockTimeout(100); // the wait itself is not under test here
    {
        DayRecord record = dayRecord();
        const SentCount sent = record.RecordSentMessage();
        QCOMPARE(sent.count, 1);
        QVERIFY(sent.notStored.has_value());
        QCOMPARE(sent.notStored->number(), AccessDenied);

        // Lets the other copy finish its sync. Waiting for it to end before looking at the store
        // ensures that its record is in place and its lock released. The file then holds 01, the
        // other copy's message alone, as this copy's is still in memory.
        passTurn(toOther[1]);
        QCOMPARE(other.finish(20000), QByteArray("1"));
        QCOMPARE(storedRecord(), today() + "01");
        if (next == u"check") {
            QCOMPARE(record.CheckDailyLimit().count, shown);
        } else if (next == u"send") {
            const SentCount again = record.RecordSentMessage();
            QCOMPARE(again.count, shown);
            QVERIFY(!again.notStored);
        }
    } // this copy ends
    QCOMPARE(storedRecord(), today() + stored);
}

void tst_DayRecord::counterCaption_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("caption");
    QTest::newRow("zero") << 0 << QStringLiteral("Отправлено сообщений за сегодня: 0");
    QTest::newRow("nine") << 9 << QStringLiteral("Отправлено сообщений за сегодня: 9");
    QTest::newRow("ten") << 10 << QStringLiteral("Отправлено сообщений за сегодня: 10");
}

// The caption is the fixed text followed by the plain number: unlike in the stored record, 9
// appears as 9 and not 09.
void tst_DayRecord::counterCaption()
{
    QFETCH(int, count);
    QFETCH(QString, caption);
    QCOMPARE(CounterCaption(count), caption);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_DayRecord)
#include "tst_DayRecord.moc"
