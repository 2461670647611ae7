#include "message/Transliteration.h"

#include <QLatin1String>
#include <algorithm>
#include <array>

namespace {

// А (U+0410) to я (U+044F) in code order: upper case first, then lower case.
constexpr std::array<QLatin1String, 64> kLetters{
    QLatin1String("A"),  QLatin1String("B"),   QLatin1String("V"),  QLatin1String("G"),
    QLatin1String("D"),  QLatin1String("E"),   QLatin1String("ZH"), QLatin1String("Z"),
    QLatin1String("I"),  QLatin1String("Y"),   QLatin1String("K"),  QLatin1String("L"),
    QLatin1String("M"),  QLatin1String("N"),   QLatin1String("O"),  QLatin1String("P"),
    QLatin1String("R"),  QLatin1String("S"),   QLatin1String("T"),  QLatin1String("U"),
    QLatin1String("F"),  QLatin1String("H"),   QLatin1String("C"),  QLatin1String("CH"),
    QLatin1String("SH"), QLatin1String("SCH"), QLatin1String("'"),  QLatin1String("YI"),
    QLatin1String("'"),  QLatin1String("E"),   QLatin1String("YU"), QLatin1String("YA"),
    QLatin1String("a"),  QLatin1String("b"),   QLatin1String("v"),  QLatin1String("g"),
    QLatin1String("d"),  QLatin1String("e"),   QLatin1String("zh"), QLatin1String("z"),
    QLatin1String("i"),  QLatin1String("y"),   QLatin1String("k"),  QLatin1String("l"),
    QLatin1String("m"),  QLatin1String("n"),   QLatin1String("o"),  QLatin1String("p"),
    QLatin1String("r"),  QLatin1String("s"),   QLatin1String("t"),  QLatin1String("u"),
    QLatin1String("f"),  QLatin1String("h"),   QLatin1String("c"),  QLatin1String("ch"),
    QLatin1String("sh"), QLatin1String("sch"), QLatin1String("'"),  QLatin1String("yi"),
    QLatin1String("'"),  QLatin1String("e"),   QLatin1String("yu"), QLatin1String("ya"),
};

// One string holding every printable ASCII character at its own code, so a character that
// passes through is a view of length one into it.
constexpr char kAscii[] = " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                          "[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";
static_assert(sizeof(kAscii) == 0x7f - 0x20 + 1);

constexpr bool PassesThrough(char16_t c)
{
    // Printable ASCII without [ \ ] ^ ` { | } ~: outside the basic SMS alphabet they would
    // cost two places of the 160 or be lost on the way.
    return (c >= 0x20 && c <= 0x5a) || c == 0x5f || (c >= 0x61 && c <= 0x7a);
}

QLatin1String Replacement(char16_t c)
{
    if (c >= 0x0410 && c <= 0x044f)
        return kLetters[c - 0x0410];
    if (c == 0x0401) // Ё
        return QLatin1String("E");
    if (c == 0x0451) // ё
        return QLatin1String("e");
    if (PassesThrough(c))
        return QLatin1String(kAscii + (c - 0x20), 1);
    return QLatin1String("?");
}

} // namespace

QString Transliterate(QStringView text)
{
    QString result;
    result.reserve(text.size());
    for (QChar c : text)
        result.append(Replacement(c.unicode()));
    return result;
}

EncodedMessage EncodeMessage(QStringView text, qsizetype limit)
{
    limit = std::max<qsizetype>(limit, 0);
    EncodedMessage message;
    message.text.reserve(std::min(limit, text.size() * 3));
    for (QChar c : text) {
        const QLatin1String replacement = Replacement(c.unicode());
        const qsizetype room = limit - message.text.size();
        if (room > 0) // the cut may fall inside a replacement of two or three letters
            message.text.append(replacement.left(room));
        message.fullLength += replacement.size();
    }
    message.cut = message.fullLength > limit;
    return message;
}
