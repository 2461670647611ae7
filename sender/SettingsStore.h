#pragma once

#include <QString>
#include <optional>

// The per-user settings store shared with QuillboxUpdate: organization and application
// "Quillbox", group "Settings" (on Linux ~/.config/Quillbox/Quillbox.conf). Nothing is cached
// here: another running copy may have written the file since the last look.
class SettingsStore {
public:
    SettingsStore();

    // The stored "ID" as it stands in the file, nullopt when there is none.
    std::optional<QString> readId() const;

    // Writes "ID", "Path" and "Version", in that order, as the whole file, and replaces the
    // old file only once the new one is complete on disk: a failed write leaves the old file
    // as it was. Throws QuillboxError: ErrorNumber::AccessDenied when the file cannot be
    // created or replaced, ErrorNumber::DiskFull when its contents cannot be written.
    void writeDayRecord(const QString& id, const QString& path, const QString& version);

    QString fileName() const;
};
