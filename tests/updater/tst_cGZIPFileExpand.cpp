/*
 * Each test builds a gzip source in a temporary folder of its own, calls cGZIPFileExpand on it and
 * checks both the reported result and what is left on disk. The success test compares the expanded
 * bytes with the original content. The failure tests take a snapshot of the folder just before the
 * call and compare it afterwards, so a changed source, a touched destination or a leftover working
 * file fails the test even when the status is right.
 */
#include "FileFaults.h"
#include "UpdaterTestFiles.h"
#include "cGZIPFileExpand.h"

#include <QTemporaryDir>
#include <QTest>

using namespace UpdaterTestFiles;

Q_DECLARE_METATYPE(GzipExpandStatus)

namespace {
// 3145745 bytes: the extra 17 keep the size off a whole number of KiB, so the last buffer is only
// partly filled.
constexpr qint64 contentSize = 3 * 1024 * 1024 + 17;
}

// Qt Test fills a table from the slot ending in _data, then runs the slot of the same name once
// per row. The class has no fields, so rows share nothing.
class tst_cGZIPFileExpand : public QObject {
    Q_OBJECT
private slots:
    void expandsWholeStream_data();
    void expandsWholeStream();
    void refusesBadPayload_data();
    void refusesBadPayload();
    void refusesUnwritableDestination_data();
    void refusesUnwritableDestination();
    void refusesFullDisk_data();
    void refusesFullDisk();
};

void tst_cGZIPFileExpand::expandsWholeStream_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("members");
    // Empty content still gives a source with a gzip header and trailer and must succeed. The
    // "empty file" row of refusesBadPayload_data() has no bytes at all and must fail.
    QTest::newRow("empty content") << QByteArray() << 1;
    QTest::newRow("one byte") << QByteArray("x") << 1;
    QTest::newRow("several buffers") << sampleBytes(3 * 1024 * 1024 + 17, 1) << 1;
    // What `cat a.gz b.gz` makes; gzip -d reads it as one file.
    QTest::newRow("two members") << sampleBytes(200 * 1024, 2) << 2;
}

void tst_cGZIPFileExpand::expandsWholeStream()
{
    QFETCH(QByteArray, content);
    QFETCH(int, members);
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("file1.cup"));
    if (members == 1) {
        writeGzip(source, content);
    } else {
        // For 204800 bytes each member holds 102400. The expected result is the whole content, so
        // stopping after the first member would fail the comparison.
        const qsizetype half = content.size() / 2;
        writeGzip(dir.filePath(QStringLiteral("a")), content.left(half));
        writeGzip(dir.filePath(QStringLiteral("b")), content.mid(half));
        writeFile(source, readFile(dir.filePath(QStringLiteral("a"))) +
                              readFile(dir.filePath(QStringLiteral("b"))));
    }
    // An older file under the destination name is replaced, not appended to.
    const QString destination = dir.filePath(QStringLiteral("Quillbox"));
    // 5 MiB is longer than the content of any row, so bytes of the old file left past the new end
    // would show up in the comparison.
    writeFile(destination, QByteArray(5 * 1024 * 1024, 'o'));

    const GzipExpandResult r = cGZIPFileExpand(source, destination);
    QVERIFY2(r.ok(), qPrintable(r.reason));
    QVERIFY(r.reason.isEmpty());
    QCOMPARE(readFile(destination), content);
    // The source stays, unlike with a plain gzip -d, which removes it.
    QVERIFY(QFileInfo::exists(source));
}

void tst_cGZIPFileExpand::refusesBadPayload_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<GzipExpandStatus>("status");
    QTest::newRow("missing") << "missing" << GzipExpandStatus::SourceMissing;
    QTest::newRow("a folder") << "folder" << GzipExpandStatus::SourceUnreadable;
    QTest::newRow("empty file") << "empty" << GzipExpandStatus::NotGzip;
    QTest::newRow("plain text") << "plain" << GzipExpandStatus::NotGzip;
    QTest::newRow("bad CRC") << "crc" << GzipExpandStatus::Corrupt;
    QTest::newRow("bad length") << "length" << GzipExpandStatus::Corrupt;
    QTest::newRow("bad deflate data") << "data" << GzipExpandStatus::Corrupt;
    // A gzip header without optional fields takes 10 bytes and the trailer 8: four of CRC, then
    // four of length. Cutting 8 therefore leaves the compressed data whole, and the missing
    // trailer alone must be noticed.
    QTest::newRow("header only") << "cut:10" << GzipExpandStatus::Truncated;
    QTest::newRow("cut in the data") << "cut:half" << GzipExpandStatus::Truncated;
    QTest::newRow("trailer missing") << "cut:-8" << GzipExpandStatus::Truncated;
    QTest::newRow("one trailer byte missing") << "cut:-1" << GzipExpandStatus::Truncated;
}

void tst_cGZIPFileExpand::refusesBadPayload()
{
    QFETCH(QString, damage);
    QFETCH(GzipExpandStatus, status);
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("file1.cup"));
    const QByteArray content = sampleBytes(600 * 1024, 3);
    writeGzip(source, content);
    // Measured before any damage: the cuts and the length change below are counted from the end of
    // the intact file.
    const qsizetype size = readFile(source).size();

    if (damage == u"missing") {
        QVERIFY(QFile::remove(source));
    } else if (damage == u"folder") {
        QVERIFY(QFile::remove(source));
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("file1.cup")));
    } else if (damage == u"empty") {
        writeFile(source, {});
    } else if (damage == u"plain") {
        writeFile(source, content);
    } else if (damage == u"crc") {
        flipCrc(source);
    } else if (damage == u"length") {
        QByteArray bytes = readFile(source);
        // The length is stored low byte first, so the file's last byte is its highest. Flipping
        // its lowest bit turns 614400 into 17391616, while the data and the CRC still agree.
        bytes[size - 1] = char(bytes[size - 1] ^ 0x01);
        writeFile(source, bytes);
    } else if (damage == u"data") {
        QByteArray bytes = readFile(source);
        // Starts past the 10-byte header, so the file is still recognised as gzip and the failure
        // is Corrupt, not NotGzip.
        for (qsizetype i = 20; i < 60; ++i)
            bytes[i] = char(0xff);
        writeFile(source, bytes);
    } else if (damage == u"cut:half") {
        truncateTo(source, size / 2);
    } else if (damage.startsWith(u"cut:-")) {
        // "cut:-8" gives 8 here and keeps size - 8 bytes. This branch has to come before the last
        // one, where the same text would give a negative length.
        truncateTo(source, size - damage.mid(5).toInt());
    } else {
        truncateTo(source, damage.mid(4).toInt());
    }

    // The destination already holds something: a failed expansion must leave it alone.
    const QString destination = dir.filePath(QStringLiteral("Quillbox"));
    writeFile(destination, "the file that was there");

    const Snapshot before = snapshot(dir.path());

    const GzipExpandResult r = cGZIPFileExpand(source, destination);
    QCOMPARE(r.status, status);
    QVERIFY(!r.reason.isEmpty());
    QCOMPARE(readFile(destination), QByteArray("the file that was there"));
    // Names are compared first, so a leftover file is reported by name; the full comparison then
    // covers the rest.
    QCOMPARE(snapshot(dir.path()).keys(), before.keys());
    QVERIFY(snapshot(dir.path()) == before);
}

void tst_cGZIPFileExpand::refusesUnwritableDestination_data()
{
    // Failures that hold for root too, which ignores permission bits.
    QTest::addColumn<QString>("destination");
    // In each row the source is good, so only the destination can cause the failure. A missing
    // parent folder is an error too: the expansion is not expected to create it.
    QTest::newRow("below a regular file") << "plain/Quillbox";
    QTest::newRow("a folder with files in it") << "full";
    QTest::newRow("folder missing") << "absent/Quillbox";
}

void tst_cGZIPFileExpand::refusesUnwritableDestination()
{
    QFETCH(QString, destination);
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("file1.cup"));
    writeGzip(source, sampleBytes(1000, 4));
    writeFile(dir.filePath(QStringLiteral("plain")), "x");
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("full")));
    writeFile(dir.filePath(QStringLiteral("full/inside")), "y");
    const Snapshot before = snapshot(dir.path());

    const GzipExpandResult r = cGZIPFileExpand(source, dir.filePath(destination));
    QCOMPARE(r.status, GzipExpandStatus::WriteFailed);
    QVERIFY(!r.reason.isEmpty());
    QCOMPARE(snapshot(dir.path()).keys(), before.keys());
    QVERIFY(snapshot(dir.path()) == before);
}

void tst_cGZIPFileExpand::refusesFullDisk_data()
{
    // Three whole buffers and a short tail: the tail is the write a buffered file would only
    // make on closing.
    QTest::addColumn<qint64>("limit");
    QTest::newRow("nothing may be written") << qint64(0);
    QTest::newRow("room for half") << qint64(contentSize / 2);
    // 3145744 of 3145745 bytes fit, so only the very last byte fails and an error that late must
    // still be reported.
    QTest::newRow("one byte short") << qint64(contentSize - 1);
}

void tst_cGZIPFileExpand::refusesFullDisk()
{
    QFETCH(qint64, limit);
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("file1.cup"));
    writeGzip(source, sampleBytes(contentSize, 5));
    const QString destination = dir.filePath(QStringLiteral("Quillbox"));
    writeFile(destination, "the file that was there");
    const Snapshot before = snapshot(dir.path());

    // The limit is set inside the callback, after the source and the old destination were written
    // in full. The result comes back as one text: the status number, a space, the reason.
    const auto out = RunInChild([&] {
        if (!LimitFileSize(limit))
            return QByteArray("no limit");
        const GzipExpandResult r = cGZIPFileExpand(source, destination);
        return QByteArray::number(int(r.status)) + ' ' + r.reason.toUtf8();
    });
    QVERIFY(out);
    // A real result starts with a number, so this text cannot be mistaken for one.
    QVERIFY2(*out != "no limit", "the limit could not be set");
    const QString reported = QString::fromUtf8(*out);
    // Only the text before the first space is the status. The reason has spaces of its own, so
    // everything after that first space is taken as one piece.
    QCOMPARE(reported.section(u' ', 0, 0).toInt(), int(GzipExpandStatus::WriteFailed));
    // The cause in the user's words, not the system's.
    QCOMPARE(reported.section(u' ', 1), QStringLiteral("превышен допустимый размер файла"));
    QCOMPARE(snapshot(dir.path()).keys(), before.keys());
    QVERIFY(snapshot(dir.path()) == before);
}

QTEST_GUILESS_MAIN(tst_cGZIPFileExpand)
#include "tst_cGZIPFileExpand.moc"
