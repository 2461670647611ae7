// Quillbox on a Wayland compositor through Qt's Wayland plugin: a headless weston of the
// test's own, the program's steps in a child process on it, a loopback server as home site
// and gateway. Skipped where weston or the plugin is not installed.
#include "ChildProgram.h"
#include "LoopbackHttpServer.h"
#include "ModalBoxWatcher.h"
#include "ui/WindowFade.h"
#include "ui/controls/MaskedEdit.h"
#include "ui/controls/PictureButton.h"
#include "ui/frmMain.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLibraryInfo>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>

using Answer = LoopbackHttpServer::Answer;

namespace {
const QString Socket = QStringLiteral("quillbox-test");
} // namespace

class tst_Wayland : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void showSendAndClose();

private:
    QTemporaryDir m_runtime; // the compositor's socket lives here, 0700 as Wayland wants
    QProcess m_weston;
};

void tst_Wayland::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true); // the child's store too, which the test clears
    const QString weston = QStandardPaths::findExecutable(QStringLiteral("weston"));
    if (weston.isEmpty())
        QSKIP("weston is not installed");
    const QDir platforms(QLibraryInfo::path(QLibraryInfo::PluginsPath) +
                         QStringLiteral("/platforms"));
    if (platforms.entryList({QStringLiteral("libqwayland*.so")}).isEmpty())
        QSKIP("Qt's Wayland plugin (qt6-wayland) is not installed");
    QVERIFY(m_runtime.isValid());

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
    m_weston.setProcessEnvironment(env);
    // Its log goes to a file beside the socket, which a failing run can keep.
    m_weston.setStandardOutputFile(QProcess::nullDevice());
    m_weston.setStandardErrorFile(QProcess::nullDevice());
    m_weston.start(weston, {QStringLiteral("--backend=headless-backend.so"),
                            QStringLiteral("--use-pixman"), QStringLiteral("--no-config"),
                            QStringLiteral("--idle-time=0"), QStringLiteral("--socket=") + Socket,
                            QStringLiteral("--log=") + m_runtime.filePath("weston.log")});
    QVERIFY(m_weston.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(m_runtime.filePath(Socket)) ||
                                 m_weston.state() == QProcess::NotRunning,
                             20000);
    QVERIFY2(m_weston.state() == QProcess::Running, "weston did not start");
}

void tst_Wayland::cleanupTestCase()
{
    if (m_weston.state() == QProcess::NotRunning)
        return;
    m_weston.terminate();
    if (!m_weston.waitForFinished(10000))
        m_weston.kill();
    m_weston.waitForFinished(5000);
}

void tst_Wayland::showSendAndClose()
{
    QSettings(QStringLiteral("Quillbox"), QStringLiteral("Quillbox")).clear();
    LoopbackHttpServer home;
    LoopbackHttpServer gateway;
    QVERIFY(home.listen());
    QVERIFY(gateway.listen());
    Answer answer;
    answer.body = "4.0.0\r\n";
    home.setAnswer("/quillbox/version.txt", answer);
    answer.body = "<html></html>";
    home.setAnswer("/quillbox/hiddenpage.htm", answer);
    answer.body = "<html>ok</html>";
    gateway.setDefaultAnswer(answer);

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), Socket);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
    env.remove(QStringLiteral("DISPLAY"));
    // Qt 6.4 loads its EGL integration to decide on the title bar; on a machine without a GPU,
    // Mesa loads a driver and unloads it again, and what that driver allocated is reported
    // from an unknown module. Full stacks let the suppressions name Mesa's EGL instead.
    const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               (asan.isEmpty() ? QString() : asan + u':') +
                   QStringLiteral("fast_unwind_on_malloc=0"));
    program.setProcessEnvironment(env);
    program.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--wayland-program"), home.url(), gateway.hostAndPort()});
    const auto stop = qScopeGuard([&] {
        program.kill();
        program.waitForFinished(5000);
    });
    // The servers answer from this process's event loop, so wait in it.
    QTRY_VERIFY_WITH_TIMEOUT(program.state() == QProcess::NotRunning, 120000);
    const QString out = QString::fromUtf8(program.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(program.readAllStandardError());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(program.exitCode() == 0, qPrintable(out + err));
    // Nothing at all on the terminal: no opacity warnings from the fades, nothing else.
    QVERIFY2(err.isEmpty(), qPrintable(err));
    QCOMPARE(out.split(u'\n', Qt::SkipEmptyParts),
             QStringList({QStringLiteral("platform: wayland"),
                          QStringLiteral("shown, faded in to level -1, opacity 1"),
                          QStringLiteral("Отправлено сообщений за сегодня: 1"),
                          QStringLiteral("fading out"), QStringLiteral("closed, level 0"),
                          QStringLiteral("ended: 0")}));
    QCOMPARE(gateway.requests().size(), 1);
    QCOMPARE(gateway.requests().first().body,
             QByteArray("flash=0&value=1&Addr=79271234567&smbody=Privet&Ok.x=6&Ok.y=9"));
}

namespace {
// The child: main()'s steps on the compositor, driven as a user drives the window. It prints
// what it sees on stdout; anything on stderr fails the test.
int RunWaylandProgram(int argc, char** argv)
{
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    QTextStream out(stdout);
    SenderSettings settings = SenderSettings::builtIn();
    settings.homeSite = QString::fromLatin1(argv[2]);
    settings.gatewayHosts.fill(QString::fromLatin1(argv[3]));
    ModalBoxWatcher boxes; // an unexpected box is printed and closed, never left hanging
    boxes.onBox = [&](QMessageBox* box) { out << "box: " << box->text() << Qt::endl; };

    out << "platform: " << QGuiApplication::platformName() << Qt::endl;
    frmMain window(settings, [] { return QDateTime(QDate(2026, 12, 16), QTime(12, 0)); });
    window.Load();
    if (!QTest::qWaitForWindowExposed(&window, 30000))
        return 2;
    WindowFade* fade = window.fade();
    if (!QTest::qWaitFor([&] { return !fade->tmrLoad->isActive(); }, 30000))
        return 3;
    out << "shown, faded in to level " << fade->FadeLevel << ", opacity " << window.windowOpacity()
        << Qt::endl;

    // The headless compositor has no seat, so no keyboard: the number comes in as a paste.
    // (Key events without a seat crash Qt 6.4's Wayland text input.)
    window.findChild<MaskedEdit*>(QStringLiteral("mskNumber"))
        ->pasteText(QStringLiteral("9271234567"));
    window.findChild<QPlainTextEdit*>(QStringLiteral("txtMessageText"))
        ->setPlainText(QStringLiteral("Привет"));
    QSignalSpy finished(&window, &frmMain::sendFinished);
    auto* send = window.findChild<PictureButton*>(QStringLiteral("cmdSend"));
    QTest::mouseClick(send, Qt::LeftButton);
    if (finished.isEmpty() && !finished.wait(60000))
        return 4;
    out << window.findChild<QLabel*>(QStringLiteral("lblSentSMSCounter"))->text() << Qt::endl;

    // The close box: a fade-out, then the window closes itself and the program ends with it.
    window.close();
    if (window.isVisible() && fade->tmrUnload->isActive())
        out << "fading out" << Qt::endl;
    QObject::connect(fade->tmrUnload, &QTimer::timeout, &window, [&] {
        if (!window.isVisible())
            out << "closed, level " << fade->FadeLevel << Qt::endl;
    });
    const int code = QApplication::exec();
    out << "ended: " << code << Qt::endl;
    return code;
}
} // namespace

int main(int argc, char** argv)
{
    return TestOrChildProgram<tst_Wayland>(argc, argv, "--wayland-program", 2, RunWaylandProgram);
}

#include "tst_Wayland.moc"
