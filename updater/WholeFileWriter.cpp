#include "WholeFileWriter.h"

#include "FileError.h"

WholeFileWriter::WholeFileWriter(const QString& path) : m_file(path) {}

bool WholeFileWriter::open()
{
    return m_file.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
}

bool WholeFileWriter::write(const char* data, qint64 size)
{
    while (size > 0) {
        // A disk that fills up takes part of a write without an error; only the next
        // write reports why it stopped.
        const qint64 n = m_file.write(data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

bool WholeFileWriter::commit()
{
    return m_file.commit();
}

QString WholeFileWriter::reason() const
{
    return FileError::reason(m_file);
}
