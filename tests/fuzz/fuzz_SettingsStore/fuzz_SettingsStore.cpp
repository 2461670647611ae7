// The settings file, whatever it holds. Quillbox reads its ID, QuillboxUpdate its Path; what
// the program then writes back must read back as the same texts, through the same reader, or
// the write is refused with a reason and the old file stays.

#include "ScratchStore.h"
#include "store/SettingsStore.h"

#include <QSettings>

namespace {

struct Stored {
    QString id;
    QString path;
    QString version;
};

// As the two programs read the file.
Stored readStore(const SettingsStore& store)
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Quillbox"),
                       QStringLiteral("Quillbox"));
    settings.setFallbacksEnabled(false);
    return {store.readId().value_or(QString()),
            settings.value(QStringLiteral("Settings/Path")).toString(),
            settings.value(QStringLiteral("Settings/Version")).toString()};
}

QByteArray fileContents(const QString& name)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    UseScratchStore();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SettingsStore store;
    const QString name = store.fileName();
    WriteFileStampedLater(name, QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));

    const Stored read = readStore(store);
    try {
        store.writeDayRecord(read.id, read.path, read.version);
    } catch (const StoreWriteError& e) {
        FUZZ_CHECK(!e.description().isEmpty(), QStringLiteral("a refusal without a reason"));
        FUZZ_CHECK(fileContents(name) ==
                       QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)),
                   QStringLiteral("refused, yet the file changed: ") + e.description());
        return 0;
    }
    const Stored back = readStore(store);
    FUZZ_CHECK(back.id == read.id,
               CodeUnits(read.id) + QStringLiteral(" -> ") + CodeUnits(back.id));
    FUZZ_CHECK(back.path == read.path,
               CodeUnits(read.path) + QStringLiteral(" -> ") + CodeUnits(back.path));
    FUZZ_CHECK(back.version == read.version,
               CodeUnits(read.version) + QStringLiteral(" -> ") + CodeUnits(back.version));
    return 0;
}
