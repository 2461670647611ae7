#include "message/NumberPlan.h"

#include <algorithm>
#include <array>
#include <limits>

namespace {

struct PlanEntry {
    qint32 firstHead;
    qint32 lastHead;
    int code;
    // Only one block looks at the tail; for every other entry the range takes any value.
    qint32 firstTail = std::numeric_limits<qint32>::min();
    qint32 lastTail = std::numeric_limits<qint32>::max();
};

// Sorted by head and disjoint, so a search by halves finds the one entry that can hold a head.
constexpr std::array kPlan{
    PlanEntry{902241, 902243, 1},
    PlanEntry{902290, 902299, 1},
    PlanEntry{902315, 902324, 1},
    PlanEntry{902335, 902339, 1},
    PlanEntry{902370, 902379, 1},
    PlanEntry{902403, 902408, 1},
    PlanEntry{902450, 902459, 6},
    PlanEntry{902710, 902719, 1},
    PlanEntry{902746, 902749, 1},
    PlanEntry{904300, 904379, 4},
    PlanEntry{904390, 904399, 4},
    PlanEntry{904440, 904449, 4},
    PlanEntry{904500, 904539, 4},
    PlanEntry{904550, 904559, 4},
    PlanEntry{904570, 904589, 4},
    PlanEntry{904600, 904619, 4},
    PlanEntry{904630, 904679, 4},
    PlanEntry{904700, 904718, 1},
    PlanEntry{904720, 904727, 1},
    PlanEntry{904730, 904749, 1},
    PlanEntry{904960, 904979, 4},
    PlanEntry{904990, 904999, 4},
    PlanEntry{908230, 908239, 4},
    PlanEntry{908310, 908319, 4},
    PlanEntry{908380, 908429, 1},
    PlanEntry{908500, 908519, 4},
    PlanEntry{908540, 908549, 4},
    PlanEntry{908560, 908569, 1},
    PlanEntry{908570, 908589, 4},
    PlanEntry{908670, 908671, 1},
    PlanEntry{908693, 908693, 1},
    PlanEntry{910380, 910399, 6},
    PlanEntry{910790, 910799, 6},
    PlanEntry{910870, 910899, 6},
    PlanEntry{917000, 917159, 3},
    PlanEntry{917170, 917199, 6},
    PlanEntry{917600, 917609, 5},
    PlanEntry{917650, 917659, 6},
    PlanEntry{917690, 917709, 6},
    PlanEntry{918500, 918599, 6},
    PlanEntry{927100, 927289, 2},
    // A complete number always has a tail of 0 to 9999; other tails here give no network.
    PlanEntry{927290, 927290, 2, 0, 9999},
    PlanEntry{927291, 927899, 2},
};

constexpr bool IsSortedAndDisjoint()
{
    for (std::size_t i = 0; i < kPlan.size(); ++i) {
        if (kPlan[i].firstHead > kPlan[i].lastHead || kPlan[i].firstTail > kPlan[i].lastTail)
            return false;
        if (i > 0 && kPlan[i - 1].lastHead >= kPlan[i].firstHead)
            return false;
    }
    return true;
}

constexpr qint64 BlockCount()
{
    qint64 blocks = 0;
    for (const PlanEntry& entry : kPlan)
        blocks += qint64(entry.lastHead) - entry.firstHead + 1;
    return blocks;
}

static_assert(IsSortedAndDisjoint(), "the number plan must be sorted and its ranges disjoint");
static_assert(BlockCount() == 1708, "the number plan holds 1708 blocks");

bool IsAsciiDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

} // namespace

int DetectOperator(qint32 numberHead, qint32 numberTail)
{
    // The last entry starting at or before the head is the only one that can hold it.
    const auto after = std::upper_bound(
        kPlan.begin(), kPlan.end(), numberHead,
        [](qint32 head, const PlanEntry& entry) { return head < entry.firstHead; });
    if (after == kPlan.begin())
        return 0;
    const PlanEntry& entry = *(after - 1);
    if (numberHead > entry.lastHead || numberTail < entry.firstTail || numberTail > entry.lastTail)
        return 0;
    return entry.code;
}

std::optional<NumberSplit> SplitNumber(QStringView digits)
{
    if (digits.size() != 10 || !std::all_of(digits.begin(), digits.end(), IsAsciiDigit))
        return std::nullopt;
    NumberSplit split{0, 0};
    for (qsizetype i = 0; i < 6; ++i)
        split.head = split.head * 10 + (digits[i].unicode() - u'0');
    for (qsizetype i = 6; i < 10; ++i)
        split.tail = split.tail * 10 + (digits[i].unicode() - u'0');
    return split;
}

// Only the ASCII digits count. The "+7" of the field is fixed, so a country digit in front
// of the ten is dropped: when the text opens with "+7" (leading white space aside), or when
// it carries exactly eleven digits of which the first is 7 or 8 (the national trunk prefix).
// Whatever lies beyond ten digits does not fit the field and is left out.
QString DigitsFromPastedNumber(QStringView pasted)
{
    // Twelve digits are enough to tell "exactly eleven" apart from more.
    QString digits;
    digits.reserve(12);
    for (QChar c : pasted) {
        if (!IsAsciiDigit(c))
            continue;
        digits.append(c);
        if (digits.size() == 12)
            break;
    }
    const QStringView trimmed = pasted.trimmed();
    const bool plusSeven = trimmed.startsWith(u"+7");
    const bool trunkPrefix =
        digits.size() == 11 && (digits.front() == u'7' || digits.front() == u'8');
    if (plusSeven || trunkPrefix)
        digits.remove(0, 1);
    digits.truncate(10);
    return digits;
}
