#include "SettingsStore.h"

#include "QuillboxError.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryFile>
#include <memory>

namespace {

const QString kGroup = QStringLiteral("Settings");
const QString kId = QStringLiteral("ID");
const QString kPath = QStringLiteral("Path");
const QString kVersion = QStringLiteral("Version");

std::unique_ptr<QSettings> openStore()
{
    auto settings =
        std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                    QStringLiteral("Quillbox"), QStringLiteral("Quillbox"));
    // Only this user's own file counts; a system-wide file must not supply a day record.
    settings->setFallbacksEnabled(false);
    return settings;
}

QuillboxError accessDenied(const QString& fileName)
{
    return QuillboxError(ErrorNumber::AccessDenied,
                         QStringLiteral("Нет доступа на запись к файлу настроек %1")
                             .arg(QDir::toNativeSeparators(fileName)));
}

// QSettings keeps values it failed to write as pending in a cache shared by the whole
// process, so later reads would show them although the file never got them. Checking
// beforehand what its atomic save needs (the file itself, and a new file beside it)
// keeps a refused write from ever reaching QSettings.
bool canWrite(const QSettings& settings)
{
    if (!settings.isWritable())
        return false;
    const QFileInfo info(settings.fileName());
    if (info.exists() && !info.isFile())
        return false;
    QTemporaryFile probe(info.absoluteDir().filePath(QStringLiteral("Quillbox.XXXXXX")));
    return probe.open();
}

} // namespace

SettingsStore::SettingsStore() = default;

std::optional<QString> SettingsStore::readId() const
{
    const auto settings = openStore();
    const QString key = kGroup + u'/' + kId;
    if (!settings->contains(key))
        return std::nullopt;
    return settings->value(key).toString();
}

void SettingsStore::writeDayRecord(const QString& id, const QString& path, const QString& version)
{
    const auto settings = openStore();
    if (!canWrite(*settings))
        throw accessDenied(settings->fileName());

    settings->beginGroup(kGroup);
    settings->setValue(kId, id);
    settings->setValue(kPath, path);
    settings->setValue(kVersion, version);
    settings->endGroup();
    settings->sync();

    const QSettings::Status status = settings->status();
    if (status == QSettings::AccessError)
        throw accessDenied(settings->fileName());
    // QSettings keeps the first problem it met: a damaged file read on opening hides how the
    // write went. A fresh instance retries any write still pending and so tells.
    if (status != QSettings::NoError && openStore()->status() == QSettings::AccessError)
        throw accessDenied(settings->fileName());
}

QString SettingsStore::fileName() const
{
    return openStore()->fileName();
}
