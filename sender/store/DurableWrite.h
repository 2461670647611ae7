#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <functional>

// Replaces a file so that, after a crash or a power cut at any moment, its name holds either
// the old contents or the whole new ones: the new file is written beside the old one, its data
// synced, renamed over the old one, and the folder synced so the rename itself is on disk.
// Every step is checked; Qt's QSaveFile ignores the result of its sync.
struct DurableWriteResult {
    enum Step { Done, Create, Write, Sync, Replace, FolderSync };
    Step failedStep = Done;
    int error = 0; // errno of the failed step

    bool ok() const { return failedStep == Done; }
};

enum class SyncTarget { File, Folder };

// `stampLaterThan`, when valid: the new file's modification time is made later than it, for
// readers that tell a changed file by its size and time stamp.
DurableWriteResult WriteFileDurably(const QString& fileName, const QByteArray& contents,
                                    const QDateTime& stampLaterThan = QDateTime());

// The seam for tests: called for every sync in place of fdatasync (File) and fsync (Folder),
// returning 0 or -1 with errno set as they do. An empty function puts the system's back.
void SetDurableWriteSync(std::function<int(int fd, SyncTarget target)> sync);
