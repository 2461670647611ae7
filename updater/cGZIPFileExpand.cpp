/*
 * Inflates a gzip file chunk by chunk into a WholeFileWriter, which keeps the data under a
 * temporary name until commit. The source is checked and opened before the writer touches the
 * disk, and commit comes last, after zlib has reported a clean end. Failures on the way return
 * early with a status and a reason, and the local objects' destructors then close the source and
 * drop the partial output.
 */
#include "cGZIPFileExpand.h"

#include "FileError.h"
#include "WholeFileWriter.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <memory>
#include <zlib.h>

namespace {

struct GzCloser {
    // unique_ptr skips the deleter for a null handle, so a failed open needs no special case.
    void operator()(gzFile_s* gz) const { gzclose_r(gz); }
};
using GzHandle = std::unique_ptr<gzFile_s, GzCloser>;

GzHandle openGz(const QString& path)
{
#ifdef _WIN32
    return GzHandle(gzopen_w(reinterpret_cast<const wchar_t*>(path.utf16()), "rb"));
#else
    return GzHandle(gzopen(QFile::encodeName(path).constData(), "rb"));
#endif
}

GzipExpandResult failure(GzipExpandStatus status, const QString& reason)
{
    return {status, reason};
}

// zlib's code after a failed read, in words the user can act on.
GzipExpandResult streamFailure(int zerr)
{
    switch (zerr) {
    case Z_BUF_ERROR:
        return failure(GzipExpandStatus::Truncated, QStringLiteral("файл обрезан"));
    case Z_DATA_ERROR:
        return failure(GzipExpandStatus::Corrupt,
                       QStringLiteral("данные повреждены (не сходится контрольная сумма "
                                      "или структура архива)"));
    case Z_MEM_ERROR:
        return failure(GzipExpandStatus::SourceUnreadable, QStringLiteral("недостаточно памяти"));
    // errno is read before the caller's locals are destroyed, so their close and unlink calls
    // cannot overwrite it.
    case Z_ERRNO:
        return failure(GzipExpandStatus::SourceUnreadable, FileError::reason(errno));
    default:
        return failure(GzipExpandStatus::Corrupt,
                       QStringLiteral("ошибка распаковки (код zlib %1)").arg(zerr));
    }
}

} // namespace

GzipExpandResult cGZIPFileExpand(const QString& source, const QString& destination)
{
    const QFileInfo info(source);
    if (!info.exists())
        return failure(GzipExpandStatus::SourceMissing, QStringLiteral("файл не найден"));
    if (!info.isFile())
        return failure(GzipExpandStatus::SourceUnreadable, QStringLiteral("это не файл"));

    // gzopen can fail without setting errno, for instance when memory runs out; clearing it keeps
    // a stale cause out of the message.
    errno = 0;
    GzHandle gz = openGz(source);
    if (!gz)
        return failure(GzipExpandStatus::SourceUnreadable, FileError::reason(errno));
    // Must precede gzdirect, which reads the header and so allocates the buffers.
    gzbuffer(gz.get(), 256 * 1024);
    // zlib would pass anything that is not gzip through unchanged (an empty file included).
    if (gzdirect(gz.get()))
        return failure(GzipExpandStatus::NotGzip, QStringLiteral("это не архив gzip"));

    WholeFileWriter out(destination);
    if (!out.open())
        return failure(GzipExpandStatus::WriteFailed, out.reason());

    constexpr int chunk = 1024 * 1024;
    const auto buffer = std::make_unique<char[]>(chunk);
    for (;;) {
        // A 2.5 MiB stream gives 1048576, 1048576, 524288 and then 0, which ends the loop.
        const int n = gzread(gz.get(), buffer.get(), chunk);
        if (n < 0) {
            int zerr = Z_OK;
            gzerror(gz.get(), &zerr);
            return streamFailure(zerr);
        }
        if (n == 0)
            break;
        if (!out.write(buffer.get(), n))
            return failure(GzipExpandStatus::WriteFailed, out.reason());
    }
    // A stream cut short reads like a plain end of file; only the error state tells.
    int zerr = Z_OK;
    gzerror(gz.get(), &zerr);
    if (zerr != Z_OK)
        return streamFailure(zerr);
    // release() gives up ownership, so the handle is closed once and the close result can be
    // checked before commit.
    const int closed = gzclose_r(gz.release());
    if (closed != Z_OK)
        return streamFailure(closed);

    if (!out.commit())
        return failure(GzipExpandStatus::WriteFailed, out.reason());
    return {};
}
