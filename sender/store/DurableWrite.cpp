/*
 * Writes a byte array to disk under a given name by way of a new file in the same folder.
 * WriteFileDurably goes through the steps in a fixed order, and the small helpers report failure
 * by return value and leave the cause in errno, so it has to be read before another system call.
 * Until the rename, a failure removes the new file and the old one stays; after it, nothing is
 * undone. Both kinds of sync pass through syncFd, which a process-wide replacement function can
 * take over.
 */
#include "store/DurableWrite.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <algorithm>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

std::function<int(int, SyncTarget)>& syncOverride()
{
    static std::function<int(int, SyncTarget)> sync;
    return sync;
}

#ifdef Q_OS_UNIX

int syncFd(int fd, SyncTarget target)
{
    // An empty std::function tests false, and then the system calls below run. The result of a
    // replacement is returned as it is, without the EINTR retry.
    if (const auto& sync = syncOverride())
        return sync(fd, target);
    int result;
    do {
        result = target == SyncTarget::File ? ::fdatasync(fd) : ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result;
}

DurableWriteResult failed(DurableWriteResult::Step step, int error)
{
    return {step, error};
}

bool writeAll(int fd, const QByteArray& contents)
{
    // One write may take fewer bytes than asked. If 4096 of 10000 go first, the next call starts
    // at offset 4096 and asks for 5904. Empty contents skip the loop and count as success.
    qsizetype done = 0;
    while (done < contents.size()) {
        const ssize_t n = ::write(fd, contents.constData() + done, size_t(contents.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // A return of 0 sets no errno and makes no progress, so the loop ends here with a cause of
        // its own.
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        done += n;
    }
    return true;
}

// A fresh name beside the target, so the rename never crosses file systems.
int createBeside(const QByteArray& target, QByteArray& created)
{
    // O_EXCL refuses a name already taken, so another writer's file is never opened. Only EEXIST
    // earns another name; after 16 of those the caller gets -1 with errno still EEXIST.
    for (int attempt = 0; attempt < 16; ++attempt) {
        created =
            target + '.' + QByteArray::number(QRandomGenerator::global()->generate(), 36) + ".new";
        const int fd = ::open(created.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// A write that was killed before its rename leaves its new file behind, and nothing else
// ever takes that name. One this old is no write in progress: a write takes milliseconds.
void removeLeftovers(const QString& fileName)
{
    constexpr qint64 LeftoverAgeSeconds = 10 * 60;
    const QFileInfo target(fileName);
    const QString prefix = target.fileName() + u'.';
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QFileInfoList candidates =
        QDir(target.absolutePath())
            .entryInfoList({prefix + QStringLiteral("*.new")}, QDir::Files | QDir::Hidden);
    for (const QFileInfo& file : candidates) {
        // Only the names createBeside makes: the target's, a base-36 number, ".new".
        const QString middle = file.fileName().mid(prefix.size()).chopped(4);
        // For the target "a.conf", "a.conf.zz.new" leaves "zz" and passes, while "a.conf.Old.new"
        // has a capital letter and stays.
        const bool ours =
            !middle.isEmpty() && std::all_of(middle.begin(), middle.end(), [](QChar c) {
                return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z');
            });
        // A stamp in the future gives a negative age, so that file stays too.
        if (ours && file.lastModified().secsTo(now) > LeftoverAgeSeconds)
            QFile::remove(file.absoluteFilePath());
    }
}

#endif

} // namespace

DurableWriteResult WriteFileDurably(const QString& fileName, const QByteArray& contents,
                                    const QDateTime& stampLaterThan)
{
#ifdef Q_OS_UNIX
    const QByteArray target = QFile::encodeName(fileName);
    QByteArray temporary;
    const int fd = createBeside(target, temporary);
    if (fd < 0)
        return failed(DurableWriteResult::Create, errno);

    // The error comes in as a value, read from errno before close and unlink can change it.
    auto discard = [&](DurableWriteResult::Step step, int error) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(temporary.constData());
        return failed(step, error);
    };

    // The old file's mode goes on; a new file gets the usual one less the umask.
    struct stat old;
    if (::stat(target.constData(), &old) == 0 && S_ISREG(old.st_mode))
        ::fchmod(fd, old.st_mode & 07777);

    if (!writeAll(fd, contents))
        return discard(DurableWriteResult::Write, errno);

    if (stampLaterThan.isValid()) {
        struct stat written;
        const qint64 previous = stampLaterThan.toMSecsSinceEpoch();
        // Both stamps are compared in whole milliseconds. With previous at 5000, a file written at
        // 5000.7 counts as 5000 and is moved to 5001, that is 5 s and 1000000 ns. This follows the
        // last write, which would set the stamp anew.
        if (::fstat(fd, &written) == 0 &&
            qint64(written.st_mtim.tv_sec) * 1000 + written.st_mtim.tv_nsec / 1000000 <= previous) {
            const qint64 later = previous + 1;
            const timespec times[2] = {{0, UTIME_OMIT},
                                       {time_t(later / 1000), long(later % 1000) * 1000000}};
            ::futimens(fd, times);
        }
    }

    // The data has to reach the disk before the rename, or a power cut could leave the name on an
    // incomplete file.
    if (syncFd(fd, SyncTarget::File) != 0)
        return discard(DurableWriteResult::Sync, errno);
    const int closed = ::close(fd);
    // A close can still report a delayed write error. The descriptor is not closed a second time,
    // so discard is not used here.
    if (closed != 0) {
        const int error = errno;
        ::unlink(temporary.constData());
        return failed(DurableWriteResult::Sync, error);
    }

    if (::rename(temporary.constData(), target.constData()) != 0) {
        const int error = errno;
        ::unlink(temporary.constData());
        return failed(DurableWriteResult::Replace, error);
    }

    // Without this the rename may be lost to a power cut and the old contents come back.
    const QByteArray folder = QFile::encodeName(QFileInfo(fileName).absolutePath());
    const int folderFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new contents already hold the name from here on, so a failure is reported but nothing is
    // removed.
    if (folderFd < 0)
        return failed(DurableWriteResult::FolderSync, errno);
    const int synced = syncFd(folderFd, SyncTarget::Folder);
    // Saved before close can overwrite it; it has a meaning only when synced is not 0.
    const int error = errno;
    ::close(folderFd);
    // EINVAL: a file system with nothing to sync for a folder.
    if (synced != 0 && error != EINVAL)
        return failed(DurableWriteResult::FolderSync, error);
    removeLeftovers(fileName);
    return {};
#else
    // Other platforms write nothing and report the first step, with 0 for want of an errno.
    Q_UNUSED(fileName)
    Q_UNUSED(contents)
    Q_UNUSED(stampLaterThan)
    return {DurableWriteResult::Create, 0};
#endif
}

void SetDurableWriteSync(std::function<int(int fd, SyncTarget target)> sync)
{
    syncOverride() = std::move(sync);
}
