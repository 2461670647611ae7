#pragma once

// The sender's durable writes with their syncs counted, and made to fail on demand, for as
// long as the seam lives.
#include "store/DurableWrite.h"

#include <cerrno>
#include <functional>
#include <unistd.h>

struct SyncSeam {
    int failFileWith = 0; // errno for the sync of the new file; 0: the real sync
    int failFolderWith = 0;
    int fileSyncs = 0;
    int folderSyncs = 0;
    std::function<void(SyncTarget)> onSync;

    SyncSeam()
    {
        SetDurableWriteSync([this](int fd, SyncTarget target) {
            (target == SyncTarget::File ? fileSyncs : folderSyncs)++;
            if (onSync)
                onSync(target);
            const int fail = target == SyncTarget::File ? failFileWith : failFolderWith;
            if (fail) {
                errno = fail;
                return -1;
            }
            return target == SyncTarget::File ? ::fdatasync(fd) : ::fsync(fd);
        });
    }
    ~SyncSeam() { SetDurableWriteSync({}); }
    SyncSeam(const SyncSeam&) = delete;
    SyncSeam& operator=(const SyncSeam&) = delete;
};
