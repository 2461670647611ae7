#pragma once

// The updater's file work in a child process of the test program, so that strace can watch it
// and kill it at a chosen call: main() hands over to runDriverProgram() when started so.

#include "DurableFile.h"
#include "UpdateSequence.h"
#include "UpdaterTestFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <cerrno>
#include <cstdio>
#include <optional>

namespace UpdateDriver {

inline const QString driverSwitch = QStringLiteral("--run-update");
// The driver's disk refuses the folder's sync after the manual's swap: the run fails with both
// files swapped, and puts them back.
inline const QString failLateSwitch = QStringLiteral("--fail-after-swaps");

struct Run {
    bool finished = false; // the driver reached its end and said so
    QString output;
};

// The updater's file work in a child of its own, under strace when `straceArgs` are given.
inline Run runDriver(const UpdaterTestFiles::UpdateFixture& f, const QStringList& straceArgs = {},
                     bool failLate = false)
{
    QProcess p;
    QStringList args{driverSwitch, f.updater, f.installation};
    if (failLate)
        args << failLateSwitch;
    QString program = QCoreApplication::applicationFilePath();
    if (!straceArgs.isEmpty()) {
        args = straceArgs + QStringList{QStringLiteral("--"), program} + args;
        program = QStandardPaths::findExecutable(QStringLiteral("strace"));
        // The leak checker cannot work in a traced process.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        p.setProcessEnvironment(env);
    }
    p.start(program, args);
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished(5000);
        return {false, QStringLiteral("the driver did not end within two minutes")};
    }
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    return {out.startsWith(QStringLiteral("updated")),
            out + QString::fromUtf8(p.readAllStandardError())};
}

inline QString straceUnavailable()
{
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty())
        return QStringLiteral("strace is not installed");
    QProcess p;
    p.start(strace, {QStringLiteral("-f"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                     QStringLiteral("true")});
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QStringLiteral("strace cannot trace here: ") +
               QString::fromUtf8(p.readAllStandardError());
    return {};
}

struct Call {
    QString name;
    QStringList paths; // quoted paths, or the path strace -y shows for a descriptor
    bool failed = false;
};

// The watched calls of a trace written with -y, in order.
inline QList<Call> readTrace(const QString& file)
{
    static const QRegularExpression line(QStringLiteral("^(?:\\d+\\s+)?(\\w+)\\((.*)$"));
    static const QRegularExpression path(QStringLiteral("\"([^\"]*)\"|\\d+<([^>]*)>"));
    QList<Call> calls;
    for (const QString& text : QString::fromUtf8(UpdaterTestFiles::readFile(file)).split(u'\n')) {
        const QRegularExpressionMatch m = line.match(text);
        if (!m.hasMatch() || text.contains(QStringLiteral("resumed>")))
            continue;
        Call call{m.captured(1), {}, text.contains(QStringLiteral(") = -1 "))};
        auto it = path.globalMatch(m.captured(2));
        while (it.hasNext()) {
            const QRegularExpressionMatch p = it.next();
            call.paths << (p.capturedLength(1) ? p.captured(1) : p.captured(2));
        }
        calls << call;
    }
    return calls;
}

// In the child: one update, told only by its output whether it got to the end. Nothing when
// the program was not started as the driver.
inline std::optional<int> runDriverProgram(int argc, char** argv)
{
    if ((argc == 4 || argc == 5) && QString::fromLocal8Bit(argv[1]) == driverSwitch) {
        const QDir installation(QString::fromLocal8Bit(argv[3]));
        if (argc == 5 && QString::fromLocal8Bit(argv[4]) == failLateSwitch) {
            DurableFile::setFaultHook([installation](DurableFile::Step step, const QString&) {
                const bool manualSwapped =
                    !QFileInfo::exists(installation.filePath(QStringLiteral("Manual.pdf.new"))) &&
                    QFileInfo::exists(installation.filePath(QStringLiteral("Manual.pdf.old")));
                return step == DurableFile::Step::SyncFolder && manualSwapped ? EIO : 0;
            });
        }
        const UpdateResult r =
            UpdateSequence(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3])).run();
        std::fputs(r.ok ? "updated\n" : qPrintable(QStringLiteral("failed: ") + r.message), stdout);
        return r.ok ? 0 : 1;
    }
    return std::nullopt;
}

// main() of a test program that is also the driver.
template <typename Test> int DriverOrTests(int argc, char** argv)
{
    if (const std::optional<int> driven = runDriverProgram(argc, argv))
        return *driven;
    QCoreApplication app(argc, argv);
    Test test;
    return QTest::qExec(&test, argc, argv);
}

} // namespace UpdateDriver
