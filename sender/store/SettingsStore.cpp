#include "store/SettingsStore.h"

#include "QuillboxError.h"
#include "store/DurableWrite.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QSettings>

#include <cerrno>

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

QuillboxError diskFull(const QString& fileName)
{
    return QuillboxError(ErrorNumber::DiskFull,
                         QStringLiteral("Недостаточно места на диске для записи файла настроек %1")
                             .arg(QDir::toNativeSeparators(fileName)));
}

QuillboxError writeFault(const QString& fileName)
{
    return QuillboxError(ErrorNumber::WriteFault,
                         QStringLiteral("Не удалось записать на диск файл настроек %1")
                             .arg(QDir::toNativeSeparators(fileName)));
}

// What the user is told for each step of a write that failed, by its cause.
QuillboxError writeError(const DurableWriteResult& result, const QString& fileName)
{
    const int e = result.error;
    const bool noRoom = e == ENOSPC || e == EDQUOT || e == EFBIG;
    switch (result.failedStep) {
    case DurableWriteResult::Create:
        return noRoom ? diskFull(fileName) : accessDenied(fileName);
    case DurableWriteResult::Write:
        return e == EIO ? writeFault(fileName) : diskFull(fileName);
    case DurableWriteResult::Replace:
        return noRoom     ? diskFull(fileName)
               : e == EIO ? writeFault(fileName)
                          : accessDenied(fileName);
    case DurableWriteResult::Sync:
    case DurableWriteResult::FolderSync:
    case DurableWriteResult::Done:
        break;
    }
    return noRoom ? diskFull(fileName) : writeFault(fileName);
}

// Characters written as a backslash and a letter, and their letters.
constexpr QStringView kEscaped = u"\a\b\f\n\r\t\v\"\\";
constexpr char kEscapeLetters[] = "abfnrtv\"\\";

bool isHexDigit(char16_t c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Whether text[i] is half of a surrogate pair that has no other half: UTF-8 has no form for it.
bool isLoneSurrogate(QStringView text, qsizetype i)
{
    const QChar c = text[i];
    if (c.isHighSurrogate())
        return i + 1 == text.size() || !text[i + 1].isLowSurrogate();
    return c.isLowSurrogate() && (i == 0 || !text[i - 1].isHighSurrogate());
}

// One "key=value" line of text as QSettings writes it into an INI file, so that QSettings
// (ours, QuillboxUpdate's and earlier versions') reads the same text back. Beyond what
// QSettings' own writer does, a BOM and a lone surrogate go as \x escapes: its reader drops a
// BOM that comes before any other plain text of a value, and UTF-8 has no form for a lone
// surrogate (it would be '?'), but any \x escape reads back as that very code unit.
QByteArray iniLine(const QString& key, const QString& value)
{
    // A leading @ would mark a typed value such as @ByteArray(...).
    const QString text = value.startsWith(u'@') ? u'@' + value : value;
    QByteArray escaped;
    QString plain; // a run of characters written as they are, in UTF-8
    bool quote = false;
    bool escapeHexDigit = false; // a \x escape runs on over hex digits
    auto escape = [&](const QByteArray& sequence) {
        escaped += plain.toUtf8();
        plain.clear();
        escaped += sequence;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar qc = text[i];
        const char16_t c = qc.unicode();
        if (c == u';' || c == u',' || c == u'=')
            quote = true;
        if (escapeHexDigit && isHexDigit(c)) {
            escape("\\x" + QByteArray::number(uint(c), 16));
            continue;
        }
        escapeHexDigit = false;
        if (const qsizetype e = kEscaped.indexOf(qc); e >= 0) {
            escape(QByteArray("\\") + kEscapeLetters[e]);
        } else if (c <= 0x1f || c == 0xfeff || isLoneSurrogate(text, i)) {
            escape("\\x" + QByteArray::number(uint(c), 16));
            escapeHexDigit = true;
        } else {
            plain += qc;
        }
    }
    escaped += plain.toUtf8();
    if (quote || text.startsWith(u' ') || text.endsWith(u' '))
        escaped = '"' + escaped + '"';
    return key.toLatin1() + '=' + escaped + '\n';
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
#ifdef Q_OS_WIN
    // The native store is the registry there: values, no file to cut short.
    const auto settings = openStore();
    settings->beginGroup(kGroup);
    settings->setValue(kId, id);
    settings->setValue(kPath, path);
    settings->setValue(kVersion, version);
    settings->endGroup();
    settings->sync();
    if (settings->status() != QSettings::NoError)
        throw StoreWriteError(accessDenied(settings->fileName()), false);
#else
    const QString name = fileName();
    const QByteArray contents = '[' + kGroup.toLatin1() + "]\n" + iniLine(kId, id) +
                                iniLine(kPath, path) + iniLine(kVersion, version);

    const QFileInfo old(name);
    // QSettings reads a file again only when its size or time stamp has changed since it last
    // looked. The file mostly keeps its size, and two writes within one tick of the file
    // system's clock share a stamp: each write is stamped later than the file it replaces.
    const QDateTime oldStamp = old.exists() ? old.lastModified() : QDateTime();
    if (!QDir().mkpath(old.absolutePath()))
        throw StoreWriteError(accessDenied(name), false);
    const DurableWriteResult result = WriteFileDurably(name, contents, oldStamp);
    if (!result.ok())
        throw StoreWriteError(writeError(result, name),
                              result.failedStep == DurableWriteResult::FolderSync);
#endif
}

std::unique_ptr<QLockFile> SettingsStore::lock() const
{
    const QString name = fileName();
    if (!QDir().mkpath(QFileInfo(name).absolutePath()))
        throw accessDenied(name);
    auto held = std::make_unique<QLockFile>(name + QStringLiteral(".lock"));
    // A lock left by a copy that died goes at once (QLockFile checks its process); one whose
    // copy hangs goes after this.
    held->setStaleLockTime(10000);
    if (held->tryLock(m_lockTimeout))
        return held;
    if (held->error() == QLockFile::LockFailedError)
        throw accessDenied(name);
    // The folder takes no new file (read-only, full, ...): the write that follows fails too,
    // and tells the cause, which QLockFile does not.
    return nullptr;
}

QString SettingsStore::fileName() const
{
    return openStore()->fileName();
}
