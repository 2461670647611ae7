#pragma once

// What the fuzz targets share: a broken property ends the run like a crash, so that libFuzzer
// keeps the input; a settings home of their own; a file replaced so that QSettings notices.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

[[noreturn]] inline void FuzzFail(const char* property, const QString& detail)
{
    std::fprintf(stderr, "\n*** Broken: %s\n%s\n", property, qPrintable(detail));
    std::abort();
}

#define FUZZ_CHECK(property, detail)                                                               \
    do {                                                                                           \
        if (!(property))                                                                           \
            FuzzFail(#property, detail);                                                           \
    } while (0)

// Code units in hex, so that a lone surrogate or a BOM shows in a failure.
inline QString CodeUnits(const QString& text)
{
    QStringList units;
    for (const QChar c : text)
        units << QString::number(c.unicode(), 16);
    return u'[' + units.join(u' ') + u']';
}

// A fresh folder, in memory where the system has /dev/shm: the targets write files by the
// thousand, and a disk would make them slow.
inline QString FuzzScratchFolder()
{
    const std::filesystem::path shm("/dev/shm");
    std::string pattern =
        ((::access(shm.c_str(), W_OK) == 0) ? shm : std::filesystem::temp_directory_path()) /
        "quillbox-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    static std::string made;
    made = pattern;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
    });
    return QString::fromStdString(pattern);
}

// The settings store of this process, in a scratch folder; called before anything reads it.
inline QString UsePrivateConfigHome()
{
    const QString home = FuzzScratchFolder();
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home));
    qputenv("HOME", QFile::encodeName(home));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home));
    return home;
}

// Writes `contents` as the whole file, stamped later than the file it replaces: QSettings
// reads a file again only when its size or time stamp has changed.
inline void WriteFileStampedLater(const QString& fileName, const QByteArray& contents)
{
    const QByteArray name = QFile::encodeName(fileName);
    QDir().mkpath(QFileInfo(fileName).absolutePath());
    struct stat old {};
    const bool existed = ::stat(name.constData(), &old) == 0;
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, contents.constData(), size_t(contents.size())) != contents.size()) {
        std::perror("writing the settings file");
        std::abort();
    }
    if (existed) {
        timespec later = old.st_mtim;
        later.tv_nsec += 2'000'000; // QSettings compares milliseconds
        if (later.tv_nsec >= 1'000'000'000) {
            later.tv_sec += 1;
            later.tv_nsec -= 1'000'000'000;
        }
        const timespec times[2] = {{0, UTIME_OMIT}, later};
        ::futimens(fd, times);
    }
    ::close(fd);
}
