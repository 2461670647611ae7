// The enciphered day record under "ID". Any stored value gives a record or none, and the
// counter then shows 0 to 10; a record the program sealed opens to exactly what was sealed.
// The last byte chooses: a stored value as it stands in the file, or a text to seal (and
// perhaps damage by one character) before it is stored.

#include "ScratchStore.h"
#include "store/DayRecord.h"
#include "store/RecordCipher.h"
#include "store/SettingsStore.h"

#include <fuzzer/FuzzedDataProvider.h>

namespace {

const QDateTime Now(QDate(2005, 2, 21), QTime(12, 0));
const QString Today = QStringLiteral("210205");

void checkCounter(DayRecord& record, const std::optional<QString>& opened)
{
    const LimitCheck check = record.CheckDailyLimit();
    // No count leaves the label as it is: at 0, as the window starts.
    const int shown = check.count.value_or(0);
    FUZZ_CHECK(shown >= 0 && shown <= 10, QStringLiteral("counter shows %1").arg(shown));
    FUZZ_CHECK(check.allowed == (shown < 10),
               QStringLiteral("allowed %1 at %2").arg(check.allowed).arg(shown));
    // A record of today counts on; anything else starts the day at 0.
    int expected = 0;
    if (opened && opened->size() == 8 && opened->startsWith(Today) &&
        std::all_of(opened->begin(), opened->end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        expected = std::min(opened->right(2).toInt(), 10);
    FUZZ_CHECK(shown == expected,
               QStringLiteral("counter shows %1, the record holds %2").arg(shown).arg(expected));
    if (!check.allowed)
        return;
    const SentCount sent = record.RecordSentMessage();
    FUZZ_CHECK(!sent.notStored, sent.notStored->description());
    FUZZ_CHECK(sent.count == shown + 1, QStringLiteral("%1 after %2").arg(sent.count).arg(shown));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    UseScratchStore();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SettingsStore store;
    static const RecordCipher cipher(QByteArrayLiteral("quillbox"));
    FuzzedDataProvider input(data, size);

    std::optional<QString> opened;
    if (input.ConsumeBool()) {
        // A stored value, as the file holds it.
        const std::string stored = input.ConsumeRemainingBytesAsString();
        WriteFileStampedLater(store.fileName(),
                              "[Settings]\nID=" + QByteArray::fromStdString(stored) +
                                  "\nPath=/usr/lib/quillbox\nVersion=4.0.0\n");
        opened = store.readId() ? cipher.decrypt(*store.readId()) : std::nullopt;
    } else {
        const auto damageAt = input.ConsumeIntegral<uint16_t>();
        const auto damage = input.ConsumeIntegral<uint8_t>();
        const QString plain = QString::fromStdString(input.ConsumeRemainingBytesAsString());
        QString sealed = cipher.encrypt(plain);
        FUZZ_CHECK(cipher.decrypt(sealed) == plain,
                   CodeUnits(plain) + QStringLiteral(" opens to ") +
                       CodeUnits(cipher.decrypt(sealed).value_or(QStringLiteral("nothing"))));
        if (damage != 0) {
            const qsizetype at = damageAt % sealed.size();
            sealed[at] = QChar(char16_t(sealed[at].unicode() ^ damage));
        }
        opened = cipher.decrypt(sealed);
        // Base64 may spell the same bytes two ways; any other change must not open.
        FUZZ_CHECK(!opened || *opened == plain,
                   CodeUnits(plain) + QStringLiteral(" damaged opens to ") + CodeUnits(*opened));
        store.writeDayRecord(sealed, QStringLiteral("/usr/lib/quillbox"), QStringLiteral("4.0.0"));
    }

    DayRecord record(
        store, cipher, [] { return Now; }, QStringLiteral("/usr/lib/quillbox"));
    checkCounter(record, opened);
    return 0;
}
