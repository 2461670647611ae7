#pragma once

#include <QString>
#include <optional>
#include <sys/types.h>
#include <system_error>

// Writes a file that appears under its name only once all of it is on disk: the data goes to
// "<name>.part" beside it, is synced, and takes the name by a rename that the folder's sync
// makes last. On any failure neither the part file nor a file under the name is left. Nothing
// is held back in a buffer, so a write the disk refuses fails at once and with its cause.
class WholeFileWriter {
public:
    explicit WholeFileWriter(QString path);
    ~WholeFileWriter();
    WholeFileWriter(const WholeFileWriter&) = delete;
    WholeFileWriter& operator=(const WholeFileWriter&) = delete;

    // The name the data is written under until commit.
    static QString partName(const QString& path) { return path + QStringLiteral(".part"); }

    // Exactly these permission bits, whatever the umask; by default the umask's.
    void setMode(mode_t mode) { m_mode = mode; }

    // A part file left by an interrupted run is removed first, whatever its permissions.
    bool open();
    // All of `data`, or false.
    bool write(const char* data, qint64 size);
    bool commit();

    // Why the last step failed, in Russian where the cause is a common one.
    QString reason() const;

private:
    bool fail(std::error_code ec);
    void discard();

    QString m_path;
    QString m_part;
    std::optional<mode_t> m_mode;
    int m_fd = -1;
    bool m_partMade = false;
    std::error_code m_error;
};
