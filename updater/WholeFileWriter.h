#pragma once

#include <QSaveFile>
#include <QString>

// Writes a file that appears under its name only once all of it is on disk: the data goes to
// a temporary file beside it, which takes the name on commit and is removed on any failure.
// Nothing is held back in a buffer, so a write the disk refuses fails at once and with its
// cause; QSaveFile alone would commit a file whose last buffered bytes never got written.
class WholeFileWriter {
public:
    explicit WholeFileWriter(const QString& path);

    bool open();
    // All of `data`, or false.
    bool write(const char* data, qint64 size);
    bool commit();

    // Why the last step failed, in Russian where the cause is a common one.
    QString reason() const;

private:
    QSaveFile m_file;
};
