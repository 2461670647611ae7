/*
 * Tests the conversion of message text to plain ASCII and its cut to a length limit. Transliterate
 * treats each UTF-16 code unit on its own: a Russian letter becomes one to three ASCII characters,
 * 86 ASCII characters pass unchanged, and the rest of what is tried here becomes a question mark.
 * EncodeMessage returns the start of that result up to a limit, 160 when none is given, together
 * with the uncut length and a flag that tells whether anything was lost. The encode rows check
 * both functions against each other.
 */
#include "message/Transliteration.h"

#include <QTest>

class tst_Transliteration : public QObject {
    Q_OBJECT

private slots:
    void letters_data();
    void letters();
    void examples_data();
    void examples();
    void asciiCharacters();
    void otherCharacters_data();
    void otherCharacters();
    void encode_data();
    void encode();
    void encodeHugeText_data();
    void encodeHugeText();
};

void tst_Transliteration::letters_data()
{
    QTest::addColumn<QString>("letter");
    QTest::addColumn<QString>("replacement");

    // The Russian alphabet in its own order: lower case, upper case, then their Latin forms.
    const QString lower = QStringLiteral("абвгдеёжзийклмнопрстуфхцчшщъыьэюя");
    const QString upper = QStringLiteral("АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ");
    // Matched to the two alphabets by position: index 7 is ж and "zh". The mapping cannot be
    // reversed, since е, ё and э share "e", and the hard and soft signs share the apostrophe.
    const char* const latin[] = {"a", "b", "v",  "g",  "d",   "e", "e",  "zh", "z", "i",  "y",
                                 "k", "l", "m",  "n",  "o",   "p", "r",  "s",  "t", "u",  "f",
                                 "h", "c", "ch", "sh", "sch", "'", "yi", "'",  "e", "yu", "ya"};
    // Checked before the loop indexes the strings. A source file read in the wrong encoding would
    // also give a different length.
    QCOMPARE(lower.size(), 33);
    QCOMPARE(upper.size(), 33);
    for (qsizetype i = 0; i < 33; ++i) {
        const QString small = QString::fromLatin1(latin[i]);
        // Rows are named by code point, which keeps the names in ASCII whatever the console can
        // show.
        QTest::addRow("U+%04X", lower[i].unicode()) << QString(lower[i]) << small;
        // The whole replacement is upper-cased, so Щ is "SCH" and not "Sch". The apostrophe has no
        // upper case and stays the same.
        QTest::addRow("U+%04X", upper[i].unicode()) << QString(upper[i]) << small.toUpper();
    }
}

// The surrounding "x" and "X" would reveal a replacement that adapts its case to its neighbours: щ
// has to give "xschschX", and Щ "xSCHSCHX".
void tst_Transliteration::letters()
{
    QFETCH(QString, letter);
    QFETCH(QString, replacement);
    QCOMPARE(Transliterate(letter), replacement);
    // Looked up one by one: the neighbours change nothing.
    QCOMPARE(Transliterate(QStringLiteral("x") + letter + letter + QStringLiteral("X")),
             QStringLiteral("x") + replacement + replacement + QStringLiteral("X"));
}

// Every result here must stay within 160 characters, because examples() also expects EncodeMessage
// to return it uncut.
void tst_Transliteration::examples_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("encoded");

    QTest::newRow("greeting") << "Привет, мир!"
                              << "Privet, mir!";
    QTest::newRow("pike") << "Щука"
                          << "SCHuka";
    QTest::newRow("beetle") << "Жук"
                            << "ZHuk";
    QTest::newRow("name") << "Юля"
                          << "YUlya";
    QTest::newRow("heron") << "Цапля"
                           << "Caplya";
    QTest::newRow("hard sign") << "объём"
                               << "ob'em";
    QTest::newRow("soft signs") << "съешь"
                                << "s'esh'";
    QTest::newRow("yo") << "ёлка"
                        << "elka";
    QTest::newRow("echo") << "Эхо"
                          << "Eho";
    QTest::newRow("yi") << "цыц"
                        << "cyic";
    QTest::newRow("ascii") << "Hello, world! 2+2=4?"
                           << "Hello, world! 2+2=4?";
    QTest::newRow("numero sign") << "№5"
                                 << "?5";
    QTest::newRow("brackets") << "[x]"
                              << "?x?";
    QTest::newRow("tilde") << "a~b"
                           << "a?b";
    // Carriage return and line feed give one question mark each; a line break is not merged into a
    // single character.
    QTest::newRow("line break") << "да\r\nнет"
                                << "da??net";
    QTest::newRow("tab") << "a\tb"
                         << "a?b";
    QTest::newRow("empty") << ""
                           << "";
}

void tst_Transliteration::examples()
{
    QFETCH(QString, text);
    QFETCH(QString, encoded);
    QCOMPARE(Transliterate(text), encoded);
    const EncodedMessage message = EncodeMessage(text);
    QCOMPARE(message.text, encoded);
    QCOMPARE(message.fullLength, encoded.size());
    QVERIFY(!message.cut);
}

// All of ASCII: the 86 that pass through stay, every other code becomes "?".
void tst_Transliteration::asciiCharacters()
{
    // The 95 printable ASCII characters without the nine listed at the end of this test: 95 - 9 =
    // 86. The question mark is among those kept, so it maps to itself.
    const QString kept = QStringLiteral(" !\"#$%&'()*+,-./0123456789:;<=>?@"
                                        "ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz");
    QCOMPARE(kept.size(), 86);
    QCOMPARE(Transliterate(kept), kept);

    qsizetype passed = 0;
    // Runs from NUL to 0x7F, so the control characters are covered as well. The string is built
    // from a QChar and has length 1 even for NUL.
    for (char16_t c = 0; c < 0x80; ++c) {
        const QString one(QChar{c});
        const QString expected = kept.contains(one) ? one : QStringLiteral("?");
        QCOMPARE(Transliterate(one), expected);
        passed += kept.contains(one) ? 1 : 0;
    }
    // Counts distinct codes. Together with the size check above, it proves that no character is
    // listed twice in kept.
    QCOMPARE(passed, 86);
    QCOMPARE(Transliterate(QStringLiteral("[\\]^`{|}~")), QStringLiteral("?????????"));
}

void tst_Transliteration::otherCharacters_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("encoded");

    QTest::newRow("ukrainian and belarusian letters") << "іїєґў ІЇЄҐЎ"
                                                      << "????? ?????";
    QTest::newRow("quotes and dash") << "«да» — нет"
                                     << "?da? ? net";
    QTest::newRow("accented latin") << "café"
                                    << "caf?";
    QTest::newRow("no-break space") << QStringLiteral("a\u00A0b") << "a?b";
    // The explicit length of 4 is needed: without it, fromUtf16 would stop at the NUL and lose the
    // "b".
    QTest::newRow("delete and NUL") << QString::fromUtf16(u"a\u007F\u0000b", 4) << "a??b";
    // An emoji outside the 16-bit range is stored as a surrogate pair, so it gives two question
    // marks and takes two places of the limit.
    QTest::newRow("emoji is two code units") << "ok 👍"
                                             << "ok ??";
    QTest::newRow("lone surrogate") << QString(QChar(0xD83D)) << "?";
    // The code units just outside the Russian block.
    QTest::newRow("around the alphabet")
        << QString::fromUtf16(u"\u0400\u0402\u040F\u0450\u0452") << "?????";
    // Fullwidth letters are not folded to their ASCII counterparts, although they look alike.
    QTest::newRow("fullwidth latin") << "ＡＢ"
                                     << "??";
}

void tst_Transliteration::otherCharacters()
{
    QFETCH(QString, text);
    QFETCH(QString, encoded);
    QCOMPARE(Transliterate(text), encoded);
}

void tst_Transliteration::encode_data()
{
    QTest::addColumn<QString>("text");
    // Qt Test requires a streamed value to have exactly the column's type, hence the qsizetype
    // casts on plain numbers in the rows.
    QTest::addColumn<qsizetype>("limit");
    QTest::addColumn<QString>("encoded");
    QTest::addColumn<qsizetype>("fullLength");
    QTest::addColumn<bool>("cut");

    const QString a160(160, u'a');
    QTest::newRow("exactly 160") << a160 << qsizetype(160) << a160 << qsizetype(160) << false;
    QTest::newRow("161") << a160 + u'b' << qsizetype(160) << a160 << qsizetype(161) << true;
    // 159 + 2 = 161 characters: the cut falls inside "zh" and keeps the "z". The limit counts
    // output characters and may split the replacement of one letter.
    QTest::newRow("159 letters, one zh over")
        << QString(159, u'a') + QStringLiteral("ж") << qsizetype(160) << QString(159, u'a') + u'z'
        << qsizetype(161) << true;
    QTest::newRow("one shch") << QStringLiteral("щ") << qsizetype(160) << QStringLiteral("sch")
                              << qsizetype(3) << false;
    // 60 letters of three characters make 180. 53 whole ones fill 159 places, and the "s" of the
    // next takes the last.
    QTest::newRow("sixty shch") << QString(60, QChar(0x0449)) << qsizetype(160)
                                << QStringLiteral("sch").repeated(53) + u's' << qsizetype(180)
                                << true;
    // 54 x 3 = 162 against a limit of 161, so just the final "H" is lost.
    QTest::newRow("cut after sc") << QString(54, QChar(0x0429)) << qsizetype(161)
                                  << QStringLiteral("SCH").repeated(53) + QStringLiteral("SC")
                                  << qsizetype(162) << true;
    QTest::newRow("empty") << QString() << qsizetype(160) << QString() << qsizetype(0) << false;
    // Nothing is kept, yet the full length is still reported as 2, so a caller can always tell how
    // long the text would have been.
    QTest::newRow("zero limit") << QStringLiteral("да") << qsizetype(0) << QString() << qsizetype(2)
                                << true;
    // A negative limit acts like zero.
    QTest::newRow("negative limit")
        << QStringLiteral("да") << qsizetype(-5) << QString() << qsizetype(2) << true;
    QTest::newRow("limit beyond the text") << QStringLiteral("Щука") << qsizetype(1000)
                                           << QStringLiteral("SCHuka") << qsizetype(6) << false;
}

void tst_Transliteration::encode()
{
    QFETCH(QString, text);
    QFETCH(qsizetype, limit);
    QFETCH(QString, encoded);
    QFETCH(qsizetype, fullLength);
    QFETCH(bool, cut);

    const EncodedMessage message = EncodeMessage(text, limit);
    QCOMPARE(message.text, encoded);
    QCOMPARE(message.fullLength, fullLength);
    QCOMPARE(message.cut, cut);
    // The cut text is always the start of the whole transliteration.
    QVERIFY(Transliterate(text).startsWith(message.text));
    // The full length must equal the size of the uncut result, whatever the limit was.
    QCOMPARE(Transliterate(text).size(), fullLength);
}

// Pasted texts far beyond what a 16-bit counter could hold still count and cut correctly.
void tst_Transliteration::encodeHugeText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("head");
    QTest::addColumn<qsizetype>("fullLength");

    // 32766 x 2 = 65532, too much for a signed 16-bit counter. The first 160 characters are 80
    // whole "zh".
    QTest::newRow("32766 letters") << QString(32766, QChar(0x0436)) // ж
                                   << QStringLiteral("zh").repeated(80) << qsizetype(65532);
    QTest::newRow("32767 letters")
        << QString(32767, u'q') << QString(160, u'q') << qsizetype(32767);
    // Each group of four characters becomes six, 1,500,000 in all. 26 groups fill 156 places, and
    // "SCHi" brings the head to exactly 160.
    QTest::newRow("a million mixed")
        << QStringLiteral("Щи, ").repeated(250000)
        << QStringLiteral("SCHi, ").repeated(26) + QStringLiteral("SCHi") << qsizetype(6 * 250000);
}

void tst_Transliteration::encodeHugeText()
{
    QFETCH(QString, text);
    QFETCH(QString, head);
    QFETCH(qsizetype, fullLength);

    // No limit is passed, so this also pins the default of 160. Every row has to be longer than
    // that, as the test expects a cut.
    const EncodedMessage message = EncodeMessage(text);
    QCOMPARE(message.text, head);
    QCOMPARE(message.text.size(), qsizetype(160));
    QCOMPARE(message.fullLength, fullLength);
    QVERIFY(message.cut);
}

QTEST_GUILESS_MAIN(tst_Transliteration)
#include "tst_Transliteration.moc"
