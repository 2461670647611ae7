/*
 * Tests the path of a phone number from pasted text to operator code: DigitsFromPastedNumber
 * reduces text to at most ten digits, SplitNumber cuts ten digits into a six-digit head and a
 * four-digit tail, and DetectOperator maps these to a code from 1 to 6, or to 0 when no network
 * matches. The plan is written out here a second time, and ReferenceCode looks it up by a plain
 * scan. Both the edge rows and the full sweep take expected codes from that copy, so its own
 * totals are checked first.
 */
#include "message/NumberPlan.h"

#include <QTest>
#include <limits>
#include <vector>

namespace {

// Both ends are included: 902241 to 902243 is three blocks. A block is a six-digit head, that is
// 10,000 numbers.
struct Range {
    qint32 first;
    qint32 last;
};

struct CodeRanges {
    int code;
    // Entered by hand, not computed from the ranges; referencePlanIsConsistent compares the two to
    // catch a typing slip.
    qint64 blocks;
    std::vector<Range> ranges;
};

// The plan as the operators publish it, one line per network, in their order.
const std::vector<CodeRanges>& ReferencePlan()
{
    // Built once, on first use. Ranges ascend within a code but interleave between codes: 902450
    // of code 6 lies among the ranges of code 1. A changed range also needs its block total, the
    // grand total of 1708 and the counts in everyBlockAroundThePlan brought into line.
    static const std::vector<CodeRanges> plan{
        {1,
         168,
         {{902241, 902243},
          {902290, 902299},
          {902315, 902324},
          {902335, 902339},
          {902370, 902379},
          {902403, 902408},
          {902710, 902719},
          {902746, 902749},
          {904700, 904718},
          {904720, 904727},
          {904730, 904749},
          {908380, 908429},
          {908560, 908569},
          {908670, 908671},
          {908693, 908693}}},
        {2, 800, {{927100, 927899}}},
        {3, 160, {{917000, 917159}}},
        {4,
         340,
         {{904300, 904379},
          {904390, 904399},
          {904440, 904449},
          {904500, 904539},
          {904550, 904559},
          {904570, 904589},
          {904600, 904619},
          {904630, 904679},
          {904960, 904979},
          {904990, 904999},
          {908230, 908239},
          {908310, 908319},
          {908500, 908519},
          {908540, 908549},
          {908570, 908589}}},
        {5, 10, {{917600, 917609}}},
        {6,
         230,
         {{902450, 902459},
          {910380, 910399},
          {910790, 910799},
          {910870, 910899},
          {917170, 917199},
          {917650, 917659},
          {917690, 917709},
          {918500, 918599}}},
    };
    return plan;
}

// Plain scan of the reference plan; block 927290 also asks for a tail of 0 to 9999.
int ReferenceCode(qint64 head, qint64 tail)
{
    // Has to come before the scan: 927290 lies inside 927100 to 927899, so the scan would answer 2
    // for whatever tail.
    if (head == 927290 && (tail < 0 || tail > 9999))
        return 0;
    // The first match wins, which is unambiguous only as long as no two ranges overlap.
    for (const CodeRanges& entry : ReferencePlan()) {
        for (const Range& range : entry.ranges) {
            if (head >= range.first && head <= range.last)
                return entry.code;
        }
    }
    return 0;
}

} // namespace

class tst_NumberPlan : public QObject {
    Q_OBJECT

private slots:
    void referencePlanIsConsistent();
    void detect_data();
    void detect();
    void everyBlockAroundThePlan();
    void splitNumber_data();
    void splitNumber();
    void digitsFromPastedNumber_data();
    void digitsFromPastedNumber();
};

// Guards the hand-written reference itself: its blocks match the totals the plan states.
void tst_NumberPlan::referencePlanIsConsistent()
{
    qint64 total = 0;
    for (const CodeRanges& entry : ReferencePlan()) {
        qint64 blocks = 0;
        // Plus one because both ends count: 902243 - 902241 + 1 = 3.
        for (const Range& range : entry.ranges)
            blocks += range.last - range.first + 1;
        QCOMPARE(blocks, entry.blocks);
        total += blocks;
    }
    QCOMPARE(total, qint64(1708));
}

void tst_NumberPlan::detect_data()
{
    QTest::addColumn<qint32>("head");
    QTest::addColumn<qint32>("tail");
    QTest::addColumn<int>("code");

    // The boundaries the plan calls out by name.
    const struct {
        // Several of these sit in narrow gaps: 904719 is a single unserved block between two
        // ranges of code 1, and 904728 and 904729 form a gap of two.
        qint32 head;
        int code;
    } named[] = {
        {902240, 0}, {902241, 1}, {904718, 1}, {904719, 0}, {904720, 1}, {904727, 1},
        {904728, 0}, {904729, 0}, {904730, 1}, {908692, 0}, {908693, 1}, {908694, 0},
        {917159, 3}, {917160, 0}, {917169, 0}, {917170, 6}, {917609, 5}, {917610, 0},
        {917709, 6}, {917710, 0}, {927099, 0}, {927100, 2}, {927899, 2}, {927900, 0},
    };
    for (const auto& row : named)
        QTest::addRow("named %d", row.head) << row.head << qint32(4567) << row.code;

    // First and last block of every range, and the block on either side of it.
    for (const CodeRanges& entry : ReferencePlan()) {
        for (const Range& range : entry.ranges) {
            // First blocks are tried with the lowest tail and last blocks with the highest, so the
            // outermost numbers of each range are covered.
            QTest::addRow("code %d first %d", entry.code, range.first)
                << range.first << qint32(0) << entry.code;
            QTest::addRow("code %d last %d", entry.code, range.last)
                << range.last << qint32(9999) << entry.code;
            // The neighbour's code is looked up and not assumed to be 0, because ranges of
            // different codes can touch: the block after 908569 of code 1 is 908570, which belongs
            // to code 4.
            QTest::addRow("before %d", range.first)
                << range.first - 1 << qint32(0) << ReferenceCode(range.first - 1, 0);
            QTest::addRow("after %d", range.last)
                << range.last + 1 << qint32(0) << ReferenceCode(range.last + 1, 0);
        }
    }

    // The one block that looks at the tail.
    QTest::newRow("927290 tail 0") << qint32(927290) << qint32(0) << 2;
    QTest::newRow("927290 tail 9999") << qint32(927290) << qint32(9999) << 2;
    // A four-digit tail cannot exceed 9999, so this value and the negative ones below can only
    // come from a direct call.
    QTest::newRow("927290 tail 10000") << qint32(927290) << qint32(10000) << 0;
    QTest::newRow("927290 tail -1") << qint32(927290) << qint32(-1) << 0;
    QTest::newRow("927290 tail max") << qint32(927290) << std::numeric_limits<qint32>::max() << 0;
    QTest::newRow("927290 tail min") << qint32(927290) << std::numeric_limits<qint32>::min() << 0;
    // Its neighbours ignore the tail like every other block.
    QTest::newRow("927289 tail 10000") << qint32(927289) << qint32(10000) << 2;
    QTest::newRow("927291 tail -1") << qint32(927291) << qint32(-1) << 2;
    QTest::newRow("917000 tail max") << qint32(917000) << std::numeric_limits<qint32>::max() << 3;

    // Outside the plan.
    QTest::newRow("zero") << qint32(0) << qint32(0) << 0;
    QTest::newRow("899999") << qint32(899999) << qint32(0) << 0;
    QTest::newRow("1000000") << qint32(1000000) << qint32(0) << 0;
    QTest::newRow("not a 9 network") << qint32(812123) << qint32(4567) << 0;
    QTest::newRow("int min") << std::numeric_limits<qint32>::min() << qint32(0) << 0;
    QTest::newRow("int max") << std::numeric_limits<qint32>::max() << qint32(0) << 0;
    // The sign must count: 927100 belongs to code 2, its negative to nobody.
    QTest::newRow("negative of a served block") << qint32(-927100) << qint32(0) << 0;
    QTest::newRow("both extremes")
        << std::numeric_limits<qint32>::min() << std::numeric_limits<qint32>::max() << 0;
}

void tst_NumberPlan::detect()
{
    QFETCH(qint32, head);
    QFETCH(qint32, tail);
    QFETCH(int, code);
    QCOMPARE(DetectOperator(head, tail), code);
}

// Every block from well below the first range to well above the last, against the reference:
// catches a dropped, shifted or overlapping range anywhere, not only at the listed edges.
void tst_NumberPlan::everyBlockAroundThePlan()
{
    // Indexed by the code found, 0 to 6. A code that differs from the reference ends the test in
    // the loop below before it can be used as an index. Slot 0 collects the unserved blocks and is
    // not compared.
    qint64 served[7] = {};
    for (qint32 head = 900000; head <= 930000; ++head) {
        // Both tails are valid for 927290 too, so that block counts among the 800 of code 2.
        for (const qint32 tail : {0, 9999}) {
            const int code = DetectOperator(head, tail);
            // A plain comparison with QFAIL lets the message name the block and tail. QFAIL
            // returns, so the sweep stops at the first mismatch.
            if (code != ReferenceCode(head, tail))
                QFAIL(qPrintable(QStringLiteral("block %1 tail %2 gives %3, expected %4")
                                     .arg(head)
                                     .arg(tail)
                                     .arg(code)
                                     .arg(ReferenceCode(head, tail))));
        }
        ++served[DetectOperator(head, 0)];
    }
    // These totals also show that the sweep was wide enough: a range moved outside 900000 to
    // 930000 would be missing from its count.
    QCOMPARE(served[1], qint64(168));
    QCOMPARE(served[2], qint64(800));
    QCOMPARE(served[3], qint64(160));
    QCOMPARE(served[4], qint64(340));
    QCOMPARE(served[5], qint64(10));
    QCOMPARE(served[6], qint64(230));
}

void tst_NumberPlan::splitNumber_data()
{
    QTest::addColumn<QString>("digits");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<qint32>("head");
    QTest::addColumn<qint32>("tail");

    QTest::newRow("typical") << "9271234567" << true << qint32(927123) << qint32(4567);
    // Head and tail are integers, so the tail 0045 comes out as 45. The zeros survive only in the
    // digit string.
    QTest::newRow("zeros in the tail") << "9271230045" << true << qint32(927123) << qint32(45);
    // Zero is a valid head and tail, which is why failure is reported by an empty optional and not
    // by zeros.
    QTest::newRow("all zeros") << "0000000000" << true << qint32(0) << qint32(0);
    QTest::newRow("all nines") << "9999999999" << true << qint32(999999) << qint32(9999);
    // In rows that are not complete, the two zeros only fill the columns; splitNumber does not
    // compare them.
    QTest::newRow("nine digits") << "927123456" << false << qint32(0) << qint32(0);
    QTest::newRow("eleven digits") << "79271234567" << false << qint32(0) << qint32(0);
    QTest::newRow("empty") << "" << false << qint32(0) << qint32(0);
    QTest::newRow("letter") << "92712345a7" << false << qint32(0) << qint32(0);
    QTest::newRow("placeholder") << "927123456_" << false << qint32(0) << qint32(0);
    // Ten characters that an ordinary integer conversion would accept as a negative number, so
    // each character has to be checked.
    QTest::newRow("sign") << "-927123456" << false << qint32(0) << qint32(0);
    QTest::newRow("space") << "927123 456" << false << qint32(0) << qint32(0);
    // Digits of other scripts are digits to Unicode, not to the number field.
    QTest::newRow("arabic-indic digit")
        << QStringLiteral("927123456\u0667") << false << qint32(0) << qint32(0);
    // The escape takes exactly four hex digits, so FF19 ends before 271234567 and the string has
    // ten characters, of which only the first is wrong.
    QTest::newRow("fullwidth digit")
        << QStringLiteral("\uFF19271234567").left(10) << false << qint32(0) << qint32(0);
}

void tst_NumberPlan::splitNumber()
{
    QFETCH(QString, digits);
    QFETCH(bool, complete);
    QFETCH(qint32, head);
    QFETCH(qint32, tail);

    const std::optional<NumberSplit> split = SplitNumber(digits);
    QCOMPARE(split.has_value(), complete);
    // An empty optional must not be dereferenced. The comparison above has already ended the test
    // if the split disagrees with the row.
    if (complete) {
        QCOMPARE(split->head, head);
        QCOMPARE(split->tail, tail);
    }
}

void tst_NumberPlan::digitsFromPastedNumber_data()
{
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("digits");

    QTest::newRow("plus seven, spaces") << "+7 927 123-45-67"
                                        << "9271234567";
    QTest::newRow("as the field shows it") << "+7 (927) 123-45-67"
                                           << "9271234567";
    // Eleven digits starting with 8 or 7 lose the first one; the ten-digit row below shows that a
    // complete number loses nothing.
    QTest::newRow("trunk prefix 8") << "89271234567"
                                    << "9271234567";
    QTest::newRow("country digit 7") << "79271234567"
                                     << "9271234567";
    QTest::newRow("ten digits") << "9271234567"
                                << "9271234567";
    QTest::newRow("8 with separators") << "8 (927) 123-45-67"
                                       << "9271234567";
    QTest::newRow("leading white space") << "  \t+7 927 1234567\n"
                                         << "9271234567";
    // After a leading +7 the 7 is dropped even when the number is unfinished; without the plus, a
    // short input is kept whole.
    QTest::newRow("plus seven, short") << "+7 927"
                                       << "927";
    QTest::newRow("partial") << "123"
                             << "123";
    QTest::newRow("no digits") << "звонить Ивану"
                               << "";
    QTest::newRow("empty") << ""
                           << "";
    // The first digit is neither 7 nor 8, so it stays and the eleventh digit is cut off instead.
    QTest::newRow("eleven, not 7 or 8") << "19271234567"
                                        << "1927123456";
    // Twelve digits: the leading 8 is dropped only from exactly eleven, so here it stays and the
    // first ten digits are kept.
    QTest::newRow("more than eleven") << "892712345678"
                                      << "8927123456";
    // The 7 goes first and the cut to ten comes after it. In the other order one digit of the
    // number would be lost.
    QTest::newRow("plus seven, too long") << "+7 927 123 45 67 89"
                                          << "9271234567";
    // The plus is not needed here: the text holds eleven digits starting with 7.
    QTest::newRow("plus not at the start") << "tel +7 927 123 45 67"
                                           << "9271234567";
    // A plus removes nothing but a 7, so 380 stays and the twelve digits are cut to ten.
    QTest::newRow("plus other country") << "+380 44 123 4567"
                                        << "3804412345";
    // The three Arabic-Indic digits are skipped like punctuation, neither converted nor counted
    // towards the ten.
    QTest::newRow("other scripts' digits")
        << QStringLiteral("\u0669\u0662\u0667 927 123 45 67") << "9271234567";
}

void tst_NumberPlan::digitsFromPastedNumber()
{
    QFETCH(QString, pasted);
    QFETCH(QString, digits);
    QCOMPARE(DigitsFromPastedNumber(pasted), digits);
}

// Creates a QCoreApplication but no GUI, so the tests need no display.
QTEST_GUILESS_MAIN(tst_NumberPlan)
#include "tst_NumberPlan.moc"
