/*
 * Checks that text sealed by RecordCipher opens again under the same key, and that altered,
 * foreign or malformed text comes back as std::nullopt. Tests with rows pair a _data function,
 * which fills the columns, with a function that runs once per row. Two of them go below the stored
 * base64 text to the raw box, taking the nonce to start at byte 0, the tag at 24 and the
 * ciphertext at 40.
 */
#include "store/RecordCipher.h"

#include <QTest>

class tst_RecordCipher : public QObject {
    Q_OBJECT
private slots:
    void roundTrip_data();
    void roundTrip();
    void freshNonce();
    void tampered_data();
    void tampered();
    void wrongKey();
    void malformed_data();
    void malformed();
    void notInClear_data();
    void notInClear();
};

void tst_RecordCipher::roundTrip_data()
{
    QTest::addColumn<QString>("record");
    QTest::newRow("day record") << QStringLiteral("21020503");
    QTest::newRow("limit reached") << QStringLiteral("31129910");
    QTest::newRow("none marker") << QStringLiteral("[none]");
    // An empty record must still count as a success: has_value() separates it from a refusal, and
    // the comparison after it treats null and empty strings as equal.
    QTest::newRow("empty") << QString();
    QTest::newRow("cyrillic") << QStringLiteral("Отправлено");
}

void tst_RecordCipher::roundTrip()
{
    QFETCH(QString, record);
    const RecordCipher cipher("quillbox");
    const std::optional<QString> back = cipher.decrypt(cipher.encrypt(record));
    QVERIFY(back.has_value());
    QCOMPARE(*back, record);
    // Another instance with the same key (the next start of the program) reads it too.
    QCOMPARE(RecordCipher("quillbox").decrypt(cipher.encrypt(record)), record);
}

void tst_RecordCipher::freshNonce()
{
    const RecordCipher cipher("quillbox");
    const QString first = cipher.encrypt(QStringLiteral("21020503"));
    const QString second = cipher.encrypt(QStringLiteral("21020503"));
    QVERIFY(first != second);
    QCOMPARE(cipher.decrypt(first), QStringLiteral("21020503"));
    QCOMPARE(cipher.decrypt(second), QStringLiteral("21020503"));
}

void tst_RecordCipher::tampered_data()
{
    QTest::addColumn<int>("position"); // byte to flip; negative counts from the end
    QTest::newRow("nonce") << 0;
    QTest::newRow("tag") << 24;
    QTest::newRow("ciphertext") << 40;
    QTest::newRow("last byte") << -1;
}

void tst_RecordCipher::tampered()
{
    QFETCH(int, position);
    const RecordCipher cipher("quillbox");
    // Decoded first so that the flip hits a raw byte and the text encoded again is valid base64; a
    // refusal then comes from the content of the box.
    QByteArray box = QByteArray::fromBase64(cipher.encrypt(QStringLiteral("21020503")).toLatin1());
    // With a box of 48 bytes, -1 becomes 47, the last index.
    const qsizetype at = position < 0 ? box.size() + position : position;
    QVERIFY(at < box.size());
    box[at] = char(box.at(at) ^ 0x01);
    QCOMPARE(cipher.decrypt(QString::fromLatin1(box.toBase64())), std::nullopt);
}

void tst_RecordCipher::wrongKey()
{
    const QString stored = RecordCipher("quillbox").encrypt(QStringLiteral("21020503"));
    QCOMPARE(RecordCipher("quillbix").decrypt(stored), std::nullopt);
    QCOMPARE(RecordCipher("").decrypt(stored), std::nullopt);
}

void tst_RecordCipher::malformed_data()
{
    const QString good = RecordCipher("quillbox").encrypt(QStringLiteral("21020503"));
    const QByteArray box = QByteArray::fromBase64(good.toLatin1());

    QTest::addColumn<QString>("stored");
    QTest::newRow("empty") << QString();
    QTest::newRow("none marker") << QStringLiteral("[none]");
    QTest::newRow("the record itself") << QStringLiteral("21020503");
    QTest::newRow("not base64") << QStringLiteral("@@@@!!!!");
    QTest::newRow("cyrillic") << QStringLiteral("ЗАПИСЬ==");
    // A lenient base64 decoder skips the space and recovers the intact box, so this row demands a
    // strict reading of the text.
    QTest::newRow("embedded space") << good.left(8) + u' ' + good.mid(8);
    // 24 + 15 = 39 bytes, one under the 40 that nonce and tag take together.
    QTest::newRow("too short for nonce and tag")
        << QString::fromLatin1(box.left(24 + 15).toBase64());
    QTest::newRow("one byte cut off") << QString::fromLatin1(box.chopped(1).toBase64());
    QTest::newRow("one byte added") << QString::fromLatin1((box + 'x').toBase64());
}

void tst_RecordCipher::malformed()
{
    QFETCH(QString, stored);
    QCOMPARE(RecordCipher("quillbox").decrypt(stored), std::nullopt);
}

void tst_RecordCipher::notInClear_data()
{
    QTest::addColumn<QString>("record");
    QTest::newRow("day record") << QStringLiteral("21020503");
    QTest::newRow("zeros") << QStringLiteral("00000000");
    QTest::newRow("nines") << QStringLiteral("99999999");
}

void tst_RecordCipher::notInClear()
{
    QFETCH(QString, record);
    const RecordCipher cipher("quillbox");
    // The stored text differs from call to call, so each record is tried 20 times rather than
    // judged by a single sample.
    for (int i = 0; i < 20; ++i) {
        const QString stored = cipher.encrypt(record);
        QVERIFY2(!stored.contains(record), qPrintable(stored));
        // Nor merely re-encoded.
        QVERIFY2(!stored.contains(QString::fromLatin1(record.toLatin1().toBase64())),
                 qPrintable(stored));
    }
}

QTEST_GUILESS_MAIN(tst_RecordCipher)
#include "tst_RecordCipher.moc"
