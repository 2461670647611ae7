#pragma once

#include <QList>
#include <QString>
#include <functional>
#include <utility>

struct UpdateResult {
    bool ok = false;
    QString message; // why it failed, in Russian, for the user; empty on success
};

// Brings the installation up to the payloads beside the updater without ever leaving it
// broken: the payloads are unpacked and checked first, the new files are staged beside the
// installed ones, and each installed file is swapped by an atomic rename while the old one
// is kept, so any failure puts every old file back.
class UpdateSequence {
public:
    UpdateSequence(QString updaterFolder, QString installationFolder);

    UpdateResult run();

    // Called with each file's path just before the sequence begins to write it: the unpacked
    // payloads in the updater folder, then the staged files in the installation folder, and
    // an old file's backup where it has to be copied.
    void setBeforeWrite(std::function<void(const QString& path)> hook)
    {
        m_beforeWrite = std::move(hook);
    }

    // The installed executable's name, as this platform names programs.
    static QString executableName();
    static QString manualName() { return QStringLiteral("Manual.pdf"); }
    static QString executablePayloadName() { return QStringLiteral("file1.cup"); }
    static QString manualPayloadName() { return QStringLiteral("file2.cup"); }

private:
    struct Item {
        QString payload;   // in the updater folder
        QString unpacked;  // in the updater folder
        QString staged;    // in the installation folder, beside the installed file
        QString installed; // in the installation folder
        QString backup;    // the old installed file while the swap may still be undone
        bool executable = false;
        bool unpackedMade = false;
        bool stagedMade = false;
        bool hadOld = false;     // an installed file was there to keep
        bool backupMade = false; // the old file also lives under the backup name
        bool replaced = false;   // the new file has taken the installed name
    };

    Item makeItem(const QString& payload, const QString& name, bool executable) const;

    bool settleInterrupted();
    void removeBackups();
    bool unpack(Item& item);
    bool stage(Item& item);
    bool keepOld(Item& item);
    bool replace(Item& item);
    UpdateResult rollback();

    QString m_updaterFolder;
    QString m_installationFolder;
    QList<Item> m_items;
    QString m_failure;
    QStringList m_putBack; // old files an interrupted run had left only under the backup name
    bool m_finishedBefore = false; // a finished update's backups were found and removed
    std::function<void(const QString&)> m_beforeWrite;
};
