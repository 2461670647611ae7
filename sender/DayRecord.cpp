/*
 * Keeps the day's message count as eight digits, enciphered in the store, and decides from it
 * whether another message may go. Reads pass through readRecord(), which yields either a
 * well-formed record or nothing, and writes pass through save(). The limit check only reads when a
 * record exists; the count grows in RecordSentMessage().
 */
#include "DayRecord.h"

#include "RecordCipher.h"
#include "SettingsStore.h"

#include <QDate>
#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace {

const QString kVersion = QStringLiteral("4.0.0");

bool isRecord(const QString& text)
{
    // Exactly eight ASCII digits, so the left(6), right(2) and toInt() calls on an accepted record
    // cannot fail.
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
    // 5 March 2024 gives 050324.
    return twoDigits(date.day()) + twoDigits(date.month()) + twoDigits(std::abs(date.year()) % 100);
}

} // namespace

DayRecord::DayRecord(SettingsStore& store, const RecordCipher& cipher, Clock clock,
                     QString programFolder)
    : m_store(store), m_cipher(cipher), m_clock(std::move(clock)),
      m_programFolder(std::move(programFolder))
{
}

LimitCheck DayRecord::CheckDailyLimit()
{
    const QDate today = m_clock().date();
    const std::optional<QString> record = readRecord();
    if (!record) {
        save(today, 0);
        return {};
    }
    // Any other date, earlier or later, counts as a new day. The old record stays until the next
    // write replaces it.
    if (record->left(6) != datePart(today))
        return {true, 0};
    const int count = record->right(2).toInt();
    // A stored 37 is also reported as 10.
    if (count >= DailyLimit)
        return {false, DailyLimit};
    return {true, count};
}

int DayRecord::RecordSentMessage()
{
    // The clock is read once, so midnight cannot fall between the comparison and the write.
    const QDate today = m_clock().date();
    const std::optional<QString> record = readRecord();
    int count = 1;
    if (record && record->left(6) == datePart(today))
        count = record->right(2).toInt() + 1;
    // Two digits are all the record has room for.
    count = std::min(count, 99);
    // A count of 100 would make nine characters, which readRecord() rejects, and the day would
    // start again from 00.
    save(today, count);
    return count;
}

void DayRecord::SaveDayRecord(const QString& count)
{
    bool ok = false;
    const int value = count.toInt(&ok);
    if (!ok || value < 0 || value > 99)
        throw std::invalid_argument("day record count must be 0 to 99");
    save(m_clock().date(), value);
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

void DayRecord::save(const QDate& date, int count)
{
    m_store.writeDayRecord(m_cipher.encrypt(datePart(date) + twoDigits(count)), m_programFolder,
                           kVersion);
}

QString CounterCaption(int count)
{
    return QStringLiteral("Отправлено сообщений за сегодня: ") + QString::number(count);
}
