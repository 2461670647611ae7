/*
 * Runs the sync, link and rename steps of a file replacement, returning each failure as a
 * std::error_code that is empty on success. Each step asks the fault hook first, and a non-zero
 * answer ends it before the system is called; the two syncs then go through a replaceable call.
 * Both functions sit in unlocked process-wide statics, so set them while no other thread runs a
 * step.
 */
#include "DurableFile.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace DurableFile {

namespace {

FaultHook& faultHook()
{
    static FaultHook hook;
    return hook;
}

SyncCall& syncCall()
{
    static SyncCall call;
    return call;
}

int callSync(Step step, int fd, const QString& path)
{
    if (const SyncCall& call = syncCall())
        return call(step, fd, path);
    // fdatasync may skip metadata such as timestamps, but still writes the size needed to read the
    // data back.
    return step == Step::SyncData ? ::fdatasync(fd) : ::fsync(fd);
}

std::error_code fromErrno(int errnum)
{
    return std::error_code(errnum, std::generic_category());
}

// link() or rename(), unless the hook, shown `hooked`, puts in a fault.
std::error_code onTwoPaths(Step step, const QString& hooked, int (*call)(const char*, const char*),
                           const QString& from, const QString& to)
{
    if (const int fault = injectedFault(step, hooked))
        return fromErrno(fault);
    if (call(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        return fromErrno(errno);
    return {};
}

} // namespace

void setFaultHook(FaultHook hook)
{
    faultHook() = std::move(hook);
}

void setSyncCall(SyncCall call)
{
    syncCall() = std::move(call);
}

int injectedFault(Step step, const QString& path)
{
    const FaultHook& hook = faultHook();
    return hook ? hook(step, path) : 0;
}

std::error_code syncData(int fd, const QString& path)
{
    if (const int fault = injectedFault(Step::SyncData, path))
        return fromErrno(fault);
    if (callSync(Step::SyncData, fd, path) != 0)
        return fromErrno(errno);
    return {};
}

std::error_code syncFolder(const QString& folder)
{
    if (const int fault = injectedFault(Step::SyncFolder, folder))
        return fromErrno(fault);
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fromErrno(errno);
    int result = callSync(Step::SyncFolder, fd, folder);
    // EINVAL: a file system that keeps no folder to sync, not a disk that failed.
    if (result != 0 && errno == EINVAL)
        result = 0;
    // Taken before close(), which may overwrite errno.
    const std::error_code ec = result == 0 ? std::error_code() : fromErrno(errno);
    ::close(fd);
    return ec;
}

std::error_code syncFolderOf(const QString& path)
{
    // /opt/app/Quillbox gives /opt/app, whether or not the file exists.
    return syncFolder(QFileInfo(path).absolutePath());
}

std::error_code hardLink(const QString& existing, const QString& newName)
{
    // link() never replaces: a `newName` already present fails with EEXIST.
    return onTwoPaths(Step::HardLink, newName, ::link, existing, newName);
}

std::error_code putBack(const QString& backup, const QString& installed)
{
    // rename() replaces `installed` in one step, but where both names are links to one file it
    // does nothing, reports success and leaves `backup` in place.
    return onTwoPaths(Step::PutBack, backup, ::rename, backup, installed);
}

} // namespace DurableFile
