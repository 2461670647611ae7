#include "UpdateSequence.h"

#include "DurableFile.h"
#include "FileError.h"
#include "WholeFileWriter.h"
#include "cGZIPFileExpand.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

namespace fs = std::filesystem;

namespace {

const QString unchangedNote = QStringLiteral("Установленная программа оставлена без изменений.");
const QString finishedBeforeNote = QStringLiteral(
    "Предыдущее обновление было завершено: установленная им программа оставлена без изменений.");

QString shown(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

fs::path fsPath(const QString& path)
{
    return QFileInfo(path).filesystemFilePath();
}

void removeQuietly(const QString& path)
{
    std::error_code ec;
    fs::remove(fsPath(path), ec);
}

// Copies `from` to `to`, which either holds all of it, synced to disk, or does not appear.
bool copyWhole(const QString& from, const QString& to, std::optional<mode_t> mode, QString* error)
{
    QFile in(from);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = FileError::reason(in);
        return false;
    }
    WholeFileWriter out(to);
    if (mode)
        out.setMode(*mode);
    if (!out.open()) {
        *error = out.reason();
        return false;
    }
    constexpr qint64 chunk = 1024 * 1024;
    const auto buffer = std::make_unique<char[]>(chunk);
    for (;;) {
        const qint64 n = in.read(buffer.get(), chunk);
        if (n < 0) {
            *error = FileError::reason(in);
            return false;
        }
        if (n == 0)
            break;
        if (!out.write(buffer.get(), n)) {
            *error = out.reason();
            return false;
        }
    }
    if (!out.commit()) {
        *error = out.reason();
        return false;
    }
    return true;
}

// A program must stay runnable by everyone who may read it.
fs::perms withExecute(fs::perms p)
{
    if ((p & fs::perms::owner_read) != fs::perms::none)
        p |= fs::perms::owner_exec;
    if ((p & fs::perms::group_read) != fs::perms::none)
        p |= fs::perms::group_exec;
    if ((p & fs::perms::others_read) != fs::perms::none)
        p |= fs::perms::others_exec;
    return p;
}

} // namespace

UpdateSequence::UpdateSequence(QString updaterFolder, QString installationFolder)
    : m_updaterFolder(std::move(updaterFolder)), m_installationFolder(std::move(installationFolder))
{
}

QString UpdateSequence::executableName()
{
#ifdef Q_OS_WIN
    return QStringLiteral("Quillbox.exe");
#else
    return QStringLiteral("Quillbox");
#endif
}

UpdateSequence::Item UpdateSequence::makeItem(const QString& payload, const QString& name,
                                              bool executable) const
{
    const QDir updater(m_updaterFolder);
    const QDir installation(m_installationFolder);
    Item item;
    item.payload = updater.filePath(payload);
    // Never unpacked under the installed name: the two folders may be one.
    item.unpacked = updater.filePath(name + QStringLiteral(".unpacked"));
    item.staged = installation.filePath(name + QStringLiteral(".new"));
    item.installed = installation.filePath(name);
    item.backup = installation.filePath(name + QStringLiteral(".old"));
    item.executable = executable;
    return item;
}

UpdateResult UpdateSequence::run()
{
    m_items.clear();
    m_failure.clear();
    m_putBack.clear();
    m_finishedBefore = false;

    if (m_installationFolder.isEmpty() || !QFileInfo(m_installationFolder).isDir()) {
        return {false, QStringLiteral("Папка установки «%1» не найдена.\n\n%2")
                           .arg(shown(m_installationFolder), unchangedNote)};
    }

    m_items = {makeItem(executablePayloadName(), executableName(), true),
               makeItem(manualPayloadName(), manualName(), false)};

    // Before anything is removed: a run killed after a swap left the old file only under its
    // backup name, and the installation is the old one until an update has gone through.
    if (!settleInterrupted()) {
        QStringList told{m_failure};
        if (!m_putBack.isEmpty())
            told << m_putBack.join(u'\n');
        return {false, told.join(QStringLiteral("\n\n"))};
    }

    // What an interrupted run left is never the only copy of anything now: the installed
    // names hold whole files, and an old file left under a backup name is settled. It goes,
    // whatever its permissions, so it can neither block this run nor outlive a failing one,
    // nor be taken for a backup of this run.
    for (const Item& item : m_items)
        for (const QString& leftover : {item.staged, item.backup, item.unpacked})
            for (const QString& path : {leftover, WholeFileWriter::partName(leftover)})
                removeQuietly(path);

    // Nothing installed is touched until both payloads have proved sound and both new
    // files lie staged beside the ones they replace.
    for (Item& item : m_items) {
        if (!unpack(item))
            return rollback();
    }
    for (Item& item : m_items) {
        if (!stage(item))
            return rollback();
    }
    for (Item& item : m_items) {
        if (!replace(item))
            return rollback();
    }

    removeBackups();
    for (const Item& item : m_items)
        removeQuietly(item.unpacked);
    return {true, {}};
}

bool UpdateSequence::settleInterrupted()
{
    // A backup that is only a second name of the installed file holds nothing else; one that
    // is another file is the old one, which the installed name no longer holds.
    QList<bool> oldAside;
    for (const Item& item : m_items) {
        std::error_code ec;
        const fs::path backup = fsPath(item.backup);
        oldAside << (fs::is_regular_file(fs::symlink_status(backup, ec)) &&
                     !fs::equivalent(backup, fsPath(item.installed), ec));
    }

    // Files are swapped in order, and their backups removed in the same order only once every
    // swap is done, so the last one aside without the first is a finished update's leftover:
    // putting it back would pair an old file with new ones.
    if (oldAside.last() && !oldAside.first()) {
        for (qsizetype i = 0; i < m_items.size(); ++i) {
            if (oldAside[i])
                removeQuietly(m_items[i].backup);
        }
        m_finishedBefore = true;
        return true;
    }

    // Put back in the reverse order, as a failing run does: killed in between, the files
    // still swapped are again a first part of the sequence.
    for (qsizetype i = m_items.size() - 1; i >= 0; --i) {
        if (!oldAside[i])
            continue;
        const Item& item = m_items[i];
        std::error_code ec = DurableFile::putBack(item.backup, item.installed);
        if (ec) {
            m_failure = QStringLiteral("Не удалось вернуть прежний файл «%1»: %2. "
                                       "Его копия сохранена как «%3».")
                            .arg(shown(item.installed), FileError::reason(ec), shown(item.backup));
            return false;
        }
        ec = DurableFile::syncFolderOf(item.installed);
        if (ec) {
            m_failure =
                QStringLiteral("Прежнее состояние файла «%1» не удалось сохранить на диске: %2.")
                    .arg(shown(item.installed), FileError::reason(ec));
            return false;
        }
        m_putBack.prepend(QStringLiteral("Предыдущее обновление было прервано: прежний файл «%1» "
                                         "возвращён на место.")
                              .arg(shown(item.installed)));
    }
    return true;
}

void UpdateSequence::removeBackups()
{
    // In the order of the swaps, each removal on disk before the next: a later backup never
    // outlives an earlier one, which is how a rerun tells this finished update from one
    // interrupted between its swaps.
    for (Item& item : m_items) {
        if (!item.backupMade)
            continue;
        std::error_code ec;
        fs::remove(fsPath(item.backup), ec);
        if (!ec)
            ec = DurableFile::syncFolderOf(item.backup);
        if (ec)
            return;
        item.backupMade = false;
    }
}

bool UpdateSequence::unpack(Item& item)
{
    if (m_beforeWrite)
        m_beforeWrite(item.unpacked);
    const GzipExpandResult r = cGZIPFileExpand(item.payload, item.unpacked);
    switch (r.status) {
    case GzipExpandStatus::Ok:
        item.unpackedMade = true;
        return true;
    case GzipExpandStatus::SourceMissing:
        m_failure = QStringLiteral("Не найден файл обновления «%1».").arg(shown(item.payload));
        break;
    case GzipExpandStatus::SourceUnreadable:
        m_failure = QStringLiteral("Не удалось прочитать файл обновления «%1»: %2.")
                        .arg(shown(item.payload), r.reason);
        break;
    case GzipExpandStatus::NotGzip:
    case GzipExpandStatus::Truncated:
    case GzipExpandStatus::Corrupt:
        m_failure = QStringLiteral("Файл обновления «%1» повреждён: %2.")
                        .arg(shown(item.payload), r.reason);
        break;
    case GzipExpandStatus::WriteFailed:
        m_failure = QStringLiteral("Не удалось распаковать файл обновления «%1» в «%2»: %3.")
                        .arg(shown(item.payload), shown(item.unpacked), r.reason);
        break;
    }
    return false;
}

bool UpdateSequence::stage(Item& item)
{
    std::error_code ec;
    const fs::file_status old = fs::symlink_status(fsPath(item.installed), ec);
    item.hadOld = fs::exists(old);

    // The new file takes the old one's permissions, so the swap changes only the contents.
    fs::perms perms = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read;
    if (item.hadOld) {
        const fs::file_status st = fs::status(fsPath(item.installed), ec);
        if (!ec)
            perms = st.permissions() & fs::perms::mask;
    }
    if (item.executable)
        perms = withExecute(perms);

    if (m_beforeWrite)
        m_beforeWrite(item.staged);
    QString error;
    if (!copyWhole(item.unpacked, item.staged, mode_t(perms), &error)) {
        m_failure = QStringLiteral("Не удалось записать новый файл «%1»: %2.")
                        .arg(shown(item.staged), error);
        return false;
    }
    item.stagedMade = true;
    return true;
}

bool UpdateSequence::keepOld(Item& item)
{
    // A second name for the old file keeps it while the new one takes the first; where the
    // file system has no hard links, a whole copy does the same.
    std::error_code ec = DurableFile::hardLink(item.installed, item.backup);
    if (!ec) {
        item.backupMade = true;
        return true;
    }
    std::optional<mode_t> mode;
    const fs::file_status st = fs::status(fsPath(item.installed), ec);
    if (!ec)
        mode = mode_t(st.permissions() & fs::perms::mask);
    if (m_beforeWrite)
        m_beforeWrite(item.backup);
    QString error;
    if (!copyWhole(item.installed, item.backup, mode, &error)) {
        m_failure = QStringLiteral("Не удалось сохранить прежний файл «%1» как «%2»: %3.")
                        .arg(shown(item.installed), shown(item.backup), error);
        return false;
    }
    item.backupMade = true;
    return true;
}

bool UpdateSequence::replace(Item& item)
{
    const fs::path installed = fsPath(item.installed);
    std::error_code ec;

    if (item.hadOld) {
        if (fs::is_directory(fs::symlink_status(installed, ec))) {
            m_failure =
                QStringLiteral("Не удалось заменить файл «%1»: %2.")
                    .arg(shown(item.installed),
                         FileError::reason(std::make_error_code(std::errc::is_a_directory)));
            return false;
        }
        if (!keepOld(item))
            return false;
    }

    // rename() swaps the name over to the new file in one step: the installed name always
    // refers to a whole file, old or new.
    fs::rename(fsPath(item.staged), installed, ec);
    if (ec) {
        m_failure = QStringLiteral("Не удалось заменить файл «%1»: %2.")
                        .arg(shown(item.installed), FileError::reason(ec));
        return false;
    }
    item.stagedMade = false;
    item.replaced = true;
    // Until the folder is synced, a power cut may bring the old name back; the update has
    // not succeeded before the disk has promised to keep it.
    ec = DurableFile::syncFolderOf(item.installed);
    if (ec) {
        m_failure = QStringLiteral("Не удалось заменить файл «%1»: %2.")
                        .arg(shown(item.installed), FileError::reason(ec));
        return false;
    }
    return true;
}

UpdateResult UpdateSequence::rollback()
{
    QStringList notRestored;
    bool laterKept = false; // a later file's old one could not be put back
    for (auto it = m_items.rbegin(); it != m_items.rend(); ++it) {
        Item& item = *it;
        std::error_code ec;
        if (item.replaced && laterKept) {
            // Undone alone, it would pair an old file with a later new one, and leave a later
            // backup without this one's, which the next run takes for a finished update's.
            // Both stay as they are for the next run to put back.
            notRestored << (item.hadOld ? QStringLiteral("Прежний файл «%1» не возвращён, чтобы "
                                                         "не смешивать версии: его копия "
                                                         "сохранена как «%2».")
                                              .arg(shown(item.installed), shown(item.backup))
                                        : QStringLiteral("Новый файл «%1» оставлен, чтобы не "
                                                         "смешивать версии.")
                                              .arg(shown(item.installed)));
        } else if (item.replaced && item.hadOld) {
            ec = DurableFile::putBack(item.backup, item.installed);
            if (ec) {
                laterKept = true;
                notRestored << QStringLiteral("Не удалось вернуть прежний файл «%1»: %2. "
                                              "Его копия сохранена как «%3».")
                                   .arg(shown(item.installed), FileError::reason(ec),
                                        shown(item.backup));
            } else {
                item.backupMade = false;
            }
        } else if (item.replaced) {
            // There was no old file: the new one must not stay as if it had been installed.
            fs::remove(fsPath(item.installed), ec);
            if (ec) {
                notRestored << QStringLiteral("Не удалось убрать новый файл «%1»: %2.")
                                   .arg(shown(item.installed), FileError::reason(ec));
            }
        } else if (item.backupMade) {
            // The old file never left its name; the backup is only a second name for it.
            removeQuietly(item.backup);
            item.backupMade = false;
        }
        if (item.replaced && !ec) {
            ec = DurableFile::syncFolderOf(item.installed);
            if (ec) {
                notRestored << QStringLiteral("Прежнее состояние файла «%1» не удалось "
                                              "сохранить на диске: %2.")
                                   .arg(shown(item.installed), FileError::reason(ec));
            }
        }
        if (item.stagedMade)
            removeQuietly(item.staged);
        if (item.unpackedMade)
            removeQuietly(item.unpacked);
    }

    // Nothing unchanged is claimed once an interrupted run's old file was put back.
    const QStringList outcome = m_putBack + notRestored;
    if (!outcome.isEmpty())
        return {false, m_failure + QStringLiteral("\n\n") + outcome.join(u'\n')};
    return {false, m_failure + QStringLiteral("\n\n") +
                       (m_finishedBefore ? finishedBeforeNote : unchangedNote)};
}
