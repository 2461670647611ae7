#pragma once

#include <QString>

// How an expansion ended. Everything but Ok leaves the destination as it was, except that a
// destination whose folder could not be synced after it was replaced is removed.
enum class GzipExpandStatus {
    Ok,
    SourceMissing,    // no such file
    SourceUnreadable, // there, but cannot be opened or read
    NotGzip,          // empty, or not a gzip stream at all
    Truncated,        // the stream ends before its trailer
    Corrupt,          // bad deflate data, or the CRC or length does not check out
    WriteFailed,      // the destination could not be written
};

struct GzipExpandResult {
    GzipExpandStatus status = GzipExpandStatus::Ok;
    QString reason; // in Russian, for the user; empty on success

    bool ok() const { return status == GzipExpandStatus::Ok; }
};

// Expands the gzip file `source` into `destination`. The destination appears only once the
// whole stream has inflated and its CRC and length have checked out, so a damaged payload
// never leaves a half-written file behind.
GzipExpandResult cGZIPFileExpand(const QString& source, const QString& destination);
