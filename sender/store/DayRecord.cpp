#include "store/DayRecord.h"

#include "store/RecordCipher.h"
#include "store/SettingsStore.h"

#include <QDate>
#include <QLockFile>
#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace {

const QString kVersion = QStringLiteral("4.0.0");

bool isRecord(const QString& text)
{
    return text.size() == 8 &&
           std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

QString twoDigits(int value)
{
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

// DDMMYY: the year by its last two digits, so 2100 gives 00.
QString datePart(const QDate& date)
{
    return twoDigits(date.day()) + twoDigits(date.month()) + twoDigits(std::abs(date.year()) % 100);
}

// The count a record holds for the given day: 0 when it is another day's or there is none.
int storedCount(const std::optional<QString>& record, const QDate& today)
{
    if (!record || record->left(6) != datePart(today))
        return 0;
    return record->right(2).toInt();
}

// The stored count with the messages not stored yet; two digits are all the record has room for.
int countWith(const std::optional<QString>& record, const QDate& today, int unsaved)
{
    return std::min(storedCount(record, today) + unsaved, 99);
}

} // namespace

DayRecord::DayRecord(SettingsStore& store, const RecordCipher& cipher, Clock clock,
                     QString programFolder)
    : m_store(store), m_cipher(cipher), m_clock(std::move(clock)),
      m_programFolder(std::move(programFolder))
{
}

DayRecord::~DayRecord()
{
    if (!m_unsaved)
        return;
    try {
        const QDate today = m_clock().date();
        if (!unsavedMessages(today))
            return;
        const std::unique_ptr<QLockFile> held = m_store.lock();
        saveUnsaved(today, readRecord());
    } catch (...) {
        // Refused once more: the program ends as it would have.
    }
}

LimitCheck DayRecord::CheckDailyLimit()
{
    const QDate today = m_clock().date();
    std::optional<QString> record = readRecord();
    const std::optional<int> unsaved = unsavedMessages(today);
    // A check that writes nothing takes no lock: the file is only ever replaced whole, so a
    // plain read sees one whole record, and a second start writes nothing at all.
    if (!record || unsaved) {
        std::unique_ptr<QLockFile> held;
        bool refused = false;
        try {
            held = m_store.lock();
        } catch (const QuillboxError&) {
            if (!record && !unsaved) {
                m_unsaved = Unsaved{today, 0};
                throw;
            }
            // Messages already refused wait for the next write; the user was told then.
            refused = true;
        }
        if (!refused) {
            record = readRecord(); // another copy may have written meanwhile
            if (!record && !unsaved) {
                save(today, 0, 0);
                return {};
            }
            saveUnsaved(today, record);
        }
    }
    const int count = countWith(record, today, unsaved.value_or(0));
    if (count >= DailyLimit)
        return {false, DailyLimit};
    return {true, count};
}

SentCount DayRecord::RecordSentMessage()
{
    const QDate today = m_clock().date();
    std::unique_ptr<QLockFile> held;
    std::optional<QuillboxError> refused;
    try {
        held = m_store.lock();
    } catch (const QuillboxError& e) {
        refused = e;
    }
    // Without the lock the record read here may be raised by another copy before this one
    // writes: only the number of messages is kept, never the count it makes now.
    const int unsaved = unsavedMessages(today).value_or(0) + 1;
    const int count = countWith(readRecord(), today, unsaved);
    if (refused) {
        m_unsaved = Unsaved{today, unsaved};
        return {count, refused, std::nullopt};
    }
    try {
        save(today, count, unsaved);
    } catch (const StoreWriteError& e) {
        if (e.recordStored())
            return {count, std::nullopt, e};
        return {count, e, std::nullopt};
    } catch (const QuillboxError& e) {
        return {count, e, std::nullopt};
    }
    return {count, std::nullopt, std::nullopt};
}

void DayRecord::SaveDayRecord(const QString& count)
{
    bool ok = false;
    const int value = count.toInt(&ok);
    if (!ok || value < 0 || value > 99)
        throw std::invalid_argument("day record count must be 0 to 99");
    const QDate today = m_clock().date();
    const std::unique_ptr<QLockFile> held = m_store.lock();
    save(today, value, unsavedMessages(today).value_or(0));
}

void DayRecord::saveUnsaved(const QDate& today, const std::optional<QString>& record)
{
    const std::optional<int> unsaved = unsavedMessages(today);
    if (!unsaved)
        return;
    // The user was told when these were refused, so a refusal here says nothing new.
    try {
        save(today, countWith(record, today, *unsaved), *unsaved);
    } catch (const QuillboxError&) {
    }
}

std::optional<QString> DayRecord::readRecord() const
{
    // No "ID", a "[none]" marker, a value from another key and anything damaged all mean
    // there is no record to go by.
    const std::optional<QString> stored = m_store.readId();
    if (!stored)
        return std::nullopt;
    std::optional<QString> record = m_cipher.decrypt(*stored);
    if (!record || !isRecord(*record))
        return std::nullopt;
    return record;
}

std::optional<int> DayRecord::unsavedMessages(const QDate& today) const
{
    if (m_unsaved && m_unsaved->date == today)
        return m_unsaved->messages;
    return std::nullopt;
}

// `unsaved`: the messages that `count` adds to the stored one, held again if the store refuses.
void DayRecord::save(const QDate& date, int count, int unsaved)
{
    try {
        m_store.writeDayRecord(m_cipher.encrypt(datePart(date) + twoDigits(count)), m_programFolder,
                               kVersion);
    } catch (const StoreWriteError& e) {
        // A failed sync of the folder comes after the file took the new count: holding the
        // messages as well would count them twice.
        if (e.recordStored())
            m_unsaved.reset();
        else
            m_unsaved = Unsaved{date, unsaved};
        throw;
    }
    m_unsaved.reset();
}

QString CounterCaption(int count)
{
    return QStringLiteral("Отправлено сообщений за сегодня: ") + QString::number(count);
}
