#pragma once

#include "Clock.h"

#include <QString>
#include <optional>

class RecordCipher;
class SettingsStore;

struct LimitCheck {
    bool allowed = true;
    std::optional<int> count; // what the counter label shows; nullopt leaves the label as it is
};

// The day record DDMMYYCC (date and count of messages sent that day), kept enciphered under
// "ID". Every operation reads the store afresh, so two running copies share one count.
class DayRecord {
public:
    static constexpr int DailyLimit = 10;

    DayRecord(SettingsStore& store, const RecordCipher& cipher, Clock clock, QString programFolder);

    // Whether sending is allowed now. With no usable record it creates today's with count 00.
    // Throws QuillboxError when that record cannot be written.
    LimitCheck CheckDailyLimit();
    // Counts a message the gateway accepted; returns the new count. Throws QuillboxError when
    // the store cannot be written.
    int RecordSentMessage();
    // Writes today's record with the given count (two digits) along with "Path" and "Version".
    void SaveDayRecord(const QString& count);

private:
    std::optional<QString> readRecord() const;
    void save(const QDate& date, int count);

    SettingsStore& m_store;
    const RecordCipher& m_cipher;
    Clock m_clock;
    QString m_programFolder;
};

// The counter label's text for a count.
QString CounterCaption(int count);
