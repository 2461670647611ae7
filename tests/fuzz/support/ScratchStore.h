#pragma once

#include "FuzzSupport.h"
#include "store/DurableWrite.h"

// The sender's settings store in a scratch folder of this process, its syncs skipped: the
// targets write it by the thousand, and where it lies in memory a sync does nothing anyway.
inline void UseScratchStore()
{
    UsePrivateConfigHome();
    SetDurableWriteSync([](int, SyncTarget) { return 0; });
}
