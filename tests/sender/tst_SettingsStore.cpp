#include "SettingsStore.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

namespace {

void writeFile(const QString& name, const QByteArray& content, const QDateTime& modified)
{
    QVERIFY(QDir().mkpath(QFileInfo(name).absolutePath()));
    QFile file(name);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), content.size());
    // Another program's write, told apart from ours by its time stamp.
    QVERIFY(file.setFileTime(modified, QFileDevice::FileModificationTime));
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
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir->path());
}

void tst_SettingsStore::fileSharedWithUpdater()
{
    const QString expected = m_dir->filePath(QStringLiteral("Quillbox/Quillbox.conf"));
    QCOMPARE(m_store.fileName(), expected);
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
    QTest::newRow("looks like a typed value") << "@ByteArray(x)"
                                              << "@Variant(y)";
}

void tst_SettingsStore::valuesRoundTrip()
{
    QFETCH(QString, id);
    QFETCH(QString, path);
    m_store.writeDayRecord(id, path, QStringLiteral("4.0.0"));
    QCOMPARE(m_store.readId(), id);
    QSettings asUpdater(m_store.fileName(), QSettings::IniFormat);
    QCOMPARE(asUpdater.value(QStringLiteral("Settings/Path")).toString(), path);
}

void tst_SettingsStore::seesAnotherCopysWrite()
{
    m_store.writeDayRecord(QStringLiteral("first"), QStringLiteral("/opt/Quillbox"),
                           QStringLiteral("4.0.0"));
    QCOMPARE(m_store.readId(), QStringLiteral("first"));
    writeFile(m_store.fileName(), "[Settings]\nID=second\nPath=/opt/Quillbox\nVersion=4.0.0\n",
              QDateTime(QDate(2001, 1, 1), QTime(0, 0)));
    QCOMPARE(m_store.readId(), QStringLiteral("second"));
}

void tst_SettingsStore::replacesDamagedFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("unclosed section") << QByteArray("[Settings\nID=old\n");
    QTest::newRow("line without a value") << QByteArray("[Settings]\nrubbish\nID=old\n");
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

void tst_SettingsStore::ignoresOtherFiles()
{
    // An organization-wide file beside ours must not supply a record.
    writeFile(m_dir->filePath(QStringLiteral("Quillbox.conf")), "[Settings]\nID=foreign\n",
              QDateTime(QDate(2001, 1, 1), QTime(0, 0)));
    QCOMPARE(m_store.readId(), std::nullopt);
}

QTEST_GUILESS_MAIN(tst_SettingsStore)
#include "tst_SettingsStore.moc"
