#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <functional>
#include <optional>

// A full disk on demand. Tests run as root, whom permissions do not stop, so a write is made
// to fail with a real limit instead: in a forked child, files may grow only to a set size,
// and a write past it fails with EFBIG as on a disk that is full (SIGXFSZ is ignored, so the
// child lives to report).
namespace FileSizeLimit {

// Lowers the limit on the size of any file this process writes. Meant for the child of
// runInChild(): it never rises again there.
bool apply(qint64 bytes);

// Runs `work` in a forked child and returns what it returned, or nullopt when the child did
// not end normally. The parent is never limited; anything `work` changes on disk stays.
std::optional<QByteArray> runInChild(const std::function<QByteArray()>& work);

} // namespace FileSizeLimit
