#pragma once

#include "QuillboxError.h"

#include <QString>
#include <memory>
#include <optional>

class QLockFile;

namespace ErrorNumber {
inline constexpr qint32 WriteFault = -2147024867; // 0x8007001D, settings not put on disk
} // namespace ErrorNumber

// A write of the record that the store refused. recordStored(): only the folder's sync failed,
// after the new file had taken the name, so the file holds the new record all the same.
class StoreWriteError : public QuillboxError {
public:
    StoreWriteError(const QuillboxError& error, bool recordStored)
        : QuillboxError(error), m_recordStored(recordStored)
    {
    }
    bool recordStored() const { return m_recordStored; }

private:
    bool m_recordStored;
};

// The per-user settings store shared with QuillboxUpdate: organization and application
// "Quillbox", group "Settings" (on Linux ~/.config/Quillbox/Quillbox.conf). Nothing is cached
// here: another running copy may have written the file since the last look.
class SettingsStore {
public:
    SettingsStore();

    // The stored "ID" as it stands in the file, nullopt when there is none.
    std::optional<QString> readId() const;

    // Writes "ID", "Path" and "Version", in that order, as the whole file, and replaces the
    // old file only once the new one is complete on disk, then syncs the folder so the
    // replacement outlives a power cut. Throws StoreWriteError: ErrorNumber::AccessDenied when
    // the file cannot be created or replaced, ErrorNumber::DiskFull when its contents do not
    // fit, ErrorNumber::WriteFault when the disk fails to take them; the old file then stays
    // as it was, unless only the folder's sync failed. A read-add-write holds lock() around it.
    void writeDayRecord(const QString& id, const QString& path, const QString& version);

    // The lock that two running copies take around a read-add-write of the record, beside the
    // file (the one QSettings itself takes to write it). Throws QuillboxError
    // (ErrorNumber::AccessDenied) when another copy holds it past lockTimeout(): the store
    // then refuses writes as it does when the file cannot be written. Null when no lock file
    // can be made there at all; the write that follows then fails with its own cause.
    std::unique_ptr<QLockFile> lock() const;
    int lockTimeout() const { return m_lockTimeout; }
    void setLockTimeout(int milliseconds) { m_lockTimeout = milliseconds; }

    QString fileName() const;

private:
    // Long enough for a write on a slow disk; a copy that waits longer refuses its write
    // rather than hang the window.
    int m_lockTimeout = 3000;
};
