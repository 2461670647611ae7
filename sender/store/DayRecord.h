#pragma once

#include "Clock.h"
#include "QuillboxError.h"

#include <QDate>
#include <QString>
#include <optional>

class RecordCipher;
class SettingsStore;

struct LimitCheck {
    bool allowed = true;
    std::optional<int> count; // what the counter label shows; nullopt leaves the label as it is
};

struct SentCount {
    int count = 0; // what the counter label shows
    // Set when the store refused the new count: the message went out all the same.
    std::optional<QuillboxError> notStored;
    // Set when the file holds the new count but the disk did not confirm keeping its new name
    // (the folder's sync failed after the rename): counted, though a power cut may lose it.
    std::optional<QuillboxError> notConfirmed;
};

// The day record DDMMYYCC (date and count of messages sent that day), kept enciphered under
// "ID". Every operation reads the store afresh, and every read-add-write holds the store's
// lock, so two running copies share one count.
// While the store refuses writes, this run keeps the number of today's messages the store has
// not taken yet, and goes by the stored count plus those. The next write that succeeds adds
// them to the count it finds under the lock, so what another copy stored meanwhile stays
// counted; at the latest the destructor tries once more.
class DayRecord {
public:
    static constexpr int DailyLimit = 10;

    DayRecord(SettingsStore& store, const RecordCipher& cipher, Clock clock, QString programFolder);
    // Stores a count still held in memory, silently: the program is ending either way.
    ~DayRecord();
    DayRecord(const DayRecord&) = delete;
    DayRecord& operator=(const DayRecord&) = delete;

    // Whether sending is allowed now. With no usable record it creates today's with count 00;
    // throws QuillboxError when that cannot be written (once: the run then counts from 0).
    LimitCheck CheckDailyLimit();
    // Counts a message the gateway accepted.
    SentCount RecordSentMessage();
    // Writes today's record with the given count (two digits) along with "Path" and "Version".
    void SaveDayRecord(const QString& count);

    // Whether messages are held in memory that the store has not taken yet.
    bool holdsUnsavedCount() const { return m_unsaved.has_value(); }

private:
    std::optional<QString> readRecord() const;
    void saveUnsaved(const QDate& today, const std::optional<QString>& record);
    std::optional<int> unsavedMessages(const QDate& today) const;
    void save(const QDate& date, int count, int unsaved);

    SettingsStore& m_store;
    const RecordCipher& m_cipher;
    Clock m_clock;
    QString m_programFolder;

    // Not a count but what is missing from the stored one: a copy that gave up waiting for the
    // lock may find the record raised by another copy once it gets it.
    struct Unsaved {
        QDate date;
        int messages = 0; // 0: only the day's first record is missing
    };
    std::optional<Unsaved> m_unsaved;
};

// The counter label's text for a count.
QString CounterCaption(int count);
