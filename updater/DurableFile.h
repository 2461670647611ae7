#pragma once

#include <QString>
#include <functional>
#include <system_error>

// The few steps that make a change to a folder last through a power cut: the data of a file
// is synced before the file takes its name, and the folder is synced after the name changed.
// A sync that fails is a failed write: the disk did not promise to keep it.
namespace DurableFile {

enum class Step {
    SyncData,   // fdatasync of a file about to take its name
    SyncFolder, // fsync of a folder whose names changed
    HardLink,   // a second name for the installed file, kept while it is replaced
    PutBack,    // an old file renamed from its backup name to the installed one
};

// For tests: called before each step with the file or folder it concerns. A non-zero errno
// makes the step fail with that errno without being tried.
using FaultHook = std::function<int(Step step, const QString& path)>;
void setFaultHook(FaultHook hook);
// The errno the hook puts in for this step, or 0.
int injectedFault(Step step, const QString& path);

// For tests: called in place of the system's fdatasync (SyncData) and fsync (SyncFolder) with
// the descriptor and the path it was opened for, returning 0, or -1 with errno set, as they
// do. Unlike the hook it stands for the disk's answer, which the caller must look at. An
// empty function puts the system's calls back.
using SyncCall = std::function<int(Step step, int fd, const QString& path)>;
void setSyncCall(SyncCall call);

std::error_code syncData(int fd, const QString& path);
std::error_code syncFolder(const QString& folder);
std::error_code syncFolderOf(const QString& path);
std::error_code hardLink(const QString& existing, const QString& newName);
// Renames `backup` over `installed`; the hook sees the backup's path.
std::error_code putBack(const QString& backup, const QString& installed);

} // namespace DurableFile
