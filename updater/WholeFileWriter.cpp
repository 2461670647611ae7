#include "WholeFileWriter.h"

#include "DurableFile.h"
#include "FileError.h"

#include <QFile>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

std::error_code lastError()
{
    return std::error_code(errno, std::generic_category());
}

} // namespace

WholeFileWriter::WholeFileWriter(QString path) : m_path(std::move(path)), m_part(partName(m_path))
{
}

WholeFileWriter::~WholeFileWriter()
{
    discard();
}

bool WholeFileWriter::open()
{
    const QByteArray part = QFile::encodeName(m_part);
    // Only the folder's permissions matter to unlink: a read-only leftover goes as well.
    if (::unlink(part.constData()) != 0 && errno != ENOENT)
        return fail(lastError());
    m_fd = ::open(part.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (m_fd < 0)
        return fail(lastError());
    m_partMade = true;
    if (m_mode && ::fchmod(m_fd, *m_mode) != 0)
        return fail(lastError());
    return true;
}

bool WholeFileWriter::write(const char* data, qint64 size)
{
    if (m_fd < 0)
        return fail(std::make_error_code(std::errc::bad_file_descriptor));
    while (size > 0) {
        // A disk that fills up takes part of a write without an error; only the next
        // write reports why it stopped.
        const ssize_t n = ::write(m_fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(lastError());
        if (n == 0)
            return fail(std::make_error_code(std::errc::no_space_on_device));
        data += n;
        size -= n;
    }
    return true;
}

bool WholeFileWriter::commit()
{
    if (m_fd < 0)
        return fail(std::make_error_code(std::errc::bad_file_descriptor));
    if (const std::error_code ec = DurableFile::syncData(m_fd, m_part))
        return fail(ec);
    const int closed = ::close(m_fd);
    m_fd = -1;
    if (closed != 0)
        return fail(lastError());
    if (::rename(QFile::encodeName(m_part).constData(), QFile::encodeName(m_path).constData()) != 0)
        return fail(lastError());
    m_partMade = false;
    if (const std::error_code ec = DurableFile::syncFolderOf(m_path)) {
        // The name may not survive a power cut, so the file is not trusted to be there.
        ::unlink(QFile::encodeName(m_path).constData());
        return fail(ec);
    }
    return true;
}

QString WholeFileWriter::reason() const
{
    return m_error ? FileError::reason(m_error) : FileError::reason(0);
}

bool WholeFileWriter::fail(std::error_code ec)
{
    m_error = ec;
    discard();
    return false;
}

void WholeFileWriter::discard()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_partMade) {
        ::unlink(QFile::encodeName(m_part).constData());
        m_partMade = false;
    }
}
