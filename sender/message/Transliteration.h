#pragma once

#include <QString>
#include <QStringView>

// The Latin text a message is sent as: each UTF-16 code unit by itself becomes the
// replacement of a Russian letter, stays as it is when it is plain ASCII the gateways take,
// or becomes "?".
QString Transliterate(QStringView text);

struct EncodedMessage {
    QString text;             // the transliteration, cut to the limit
    qsizetype fullLength = 0; // length of the whole transliteration, before the cut
    bool cut = false;         // fullLength > limit
};

// Transliterate and cut in one pass: only the first `limit` characters are ever built, so a
// huge pasted text costs its length in time and next to nothing in memory.
EncodedMessage EncodeMessage(QStringView text, qsizetype limit = 160);
