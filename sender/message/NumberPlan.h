#pragma once

#include <QString>
#include <QStringView>
#include <QtGlobal>
#include <optional>

// The operator code of a ten-digit national number, given as its first six digits (the
// block) and its last four: 0 when no known network serves it, else 1 to 6. Any pair of
// values is accepted; whatever the plan does not list gives 0.
int DetectOperator(qint32 numberHead, qint32 numberTail);

struct NumberSplit {
    qint32 head;
    qint32 tail;
};

// Exactly ten ASCII digits give the values of the first six and of the last four; anything
// else (fewer or more digits, any other character) gives nothing.
std::optional<NumberSplit> SplitNumber(QStringView digits);

// The digits a user meant when pasting a phone number into the "+7 (###) ###-##-##" field.
QString DigitsFromPastedNumber(QStringView pasted);
