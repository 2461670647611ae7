// The two update payloads as QuillboxUpdate finds them beside itself, into an installation in
// one of the states a user may have: the result is "done" only when both whole files are in
// place, and exactly when both payloads are sound gzip; a failure gives its reason and leaves
// the installation as it was; no run leaves a .part, .new or .unpacked file behind.
// The last bytes choose the installation's state and where the first payload ends.

#include "FuzzSupport.h"
#include "UpdateSequence.h"

#include <QDirIterator>
#include <fuzzer/FuzzedDataProvider.h>
#include <optional>
#include <zlib.h>

namespace fs = std::filesystem;

namespace {

// What a gzip file holds, read independently of the updater: its members one after another,
// anything after the last one ignored, as gzip -d does; nothing when it is not whole.
std::optional<QByteArray> gunzip(const std::string& in)
{
    if (in.size() < 2 || uint8_t(in[0]) != 0x1f || uint8_t(in[1]) != 0x8b)
        return std::nullopt;
    z_stream s{};
    if (inflateInit2(&s, 16 + MAX_WBITS) != Z_OK)
        std::abort();
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.avail_in = uInt(in.size());
    QByteArray out;
    char buffer[16384];
    std::optional<QByteArray> result;
    for (;;) {
        s.next_out = reinterpret_cast<Bytef*>(buffer);
        s.avail_out = sizeof buffer;
        const int r = inflate(&s, Z_NO_FLUSH);
        out.append(buffer, qsizetype(sizeof buffer - s.avail_out));
        if (r == Z_STREAM_END) {
            if (s.avail_in >= 2 && s.next_in[0] == 0x1f && s.next_in[1] == 0x8b) {
                inflateReset(&s);
                continue;
            }
            result = out;
            break;
        }
        if (r != Z_OK) // cut short or damaged
            break;
    }
    inflateEnd(&s);
    return result;
}

QByteArray contents(const fs::path& path)
{
    QFile file(QString::fromStdString(path.string()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(absent)");
}

void put(const fs::path& path, const QByteArray& bytes)
{
    WriteFileStampedLater(QString::fromStdString(path.string()), bytes);
}

QStringList names(const fs::path& folder)
{
    QStringList found = QDir(QString::fromStdString(folder.string())).entryList(QDir::Files);
    found.sort();
    return found;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const fs::path scratch = FuzzScratchFolder().toStdString();
    const fs::path updater = scratch / "update";
    const fs::path installation = scratch / "install";
    fs::remove_all(updater);
    fs::remove_all(installation);
    fs::create_directories(updater);
    fs::create_directories(installation);

    FuzzedDataProvider input(data, size);
    const auto state = input.ConsumeIntegral<uint8_t>();
    const auto split = input.ConsumeIntegral<uint16_t>();
    const std::string payloads = input.ConsumeRemainingBytesAsString();
    const std::string payload1 = payloads.substr(0, split % (payloads.size() + 1));
    const std::string payload2 = payloads.substr(payload1.size());

    put(updater / "file1.cup", QByteArray::fromStdString(payload1));
    if (!(state & 8))
        put(updater / "file2.cup", QByteArray::fromStdString(payload2));
    if (state & 1)
        put(installation / "Quillbox", "old program");
    if (state & 2)
        put(installation / "Manual.pdf", "old manual");
    if (state & 4) {
        // A run killed after its swap: the new file under the name, the old one kept beside.
        put(installation / "Quillbox.old", "old program");
        if (!(state & 1))
            put(installation / "Quillbox", "swapped in");
    }
    if (state & 16)
        put(installation / "Manual.pdf.new", "staged by a killed run");
    // What the installation holds before, once an interrupted run's old file is back.
    const QByteArray oldProgram =
        contents(installation / (state & 4 ? "Quillbox.old" : "Quillbox"));
    const QByteArray oldManual = contents(installation / "Manual.pdf");
    // A killed run's staged file may stay when this run fails before it stages its own.
    const auto unstaged = [](QStringList list) {
        list.removeAll(QStringLiteral("Quillbox.old"));
        list.removeAll(QStringLiteral("Manual.pdf.new"));
        return list;
    };
    const QStringList oldNames = unstaged(names(installation));

    UpdateSequence sequence(QString::fromStdString(updater.string()),
                            QString::fromStdString(installation.string()));
    const UpdateResult result = sequence.run();

    const std::optional<QByteArray> program = gunzip(payload1);
    const std::optional<QByteArray> manual = state & 8 ? std::nullopt : gunzip(payload2);
    const QStringList after = names(installation);
    const QStringList payloadNames =
        state & 8 ? QStringList{QStringLiteral("file1.cup")}
                  : QStringList{QStringLiteral("file1.cup"), QStringLiteral("file2.cup")};
    FUZZ_CHECK(names(updater) == payloadNames, names(updater).join(u' '));
    FUZZ_CHECK(
        result.ok == (program && manual),
        QStringLiteral("result %1 for payloads that are %2 and %3: %4")
            .arg(result.ok)
            .arg(program ? "sound" : "not sound", manual ? "sound" : "not sound", result.message));
    if (result.ok) {
        FUZZ_CHECK(result.message.isEmpty(), result.message);
        FUZZ_CHECK(contents(installation / "Quillbox") == *program, QStringLiteral("program"));
        FUZZ_CHECK(contents(installation / "Manual.pdf") == *manual, QStringLiteral("manual"));
        FUZZ_CHECK(after == (QStringList{QStringLiteral("Manual.pdf"), QStringLiteral("Quillbox")}),
                   after.join(u' '));
        const fs::perms perms = fs::status(installation / "Quillbox").permissions();
        FUZZ_CHECK((perms & fs::perms::owner_exec) != fs::perms::none,
                   QStringLiteral("the program cannot be run"));
    } else {
        FUZZ_CHECK(!result.message.trimmed().isEmpty(),
                   QStringLiteral("a failure without a reason"));
        FUZZ_CHECK(contents(installation / "Quillbox") == oldProgram, result.message);
        FUZZ_CHECK(contents(installation / "Manual.pdf") == oldManual, result.message);
        FUZZ_CHECK(unstaged(after) == oldNames && !after.contains(QStringLiteral("Quillbox.old")),
                   after.join(u' ') + QStringLiteral(" | ") + result.message);
    }
    return 0;
}
