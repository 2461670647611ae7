/*
 * Drives the updater's window as a user would and checks its looks, its start-up check and the
 * outcome of pressing the update button. The update tests record an installation in the settings
 * store, start a ModalBoxWatcher, build frmMain, call Form_Load(), show the window and click; then
 * they compare the message box, the programEnded signal and the files on disk with what is
 * expected. All tests share the settings files under the XDG folders, so main() redirects those
 * folders before Qt starts and init() takes the recorded path out before each test.
 */
#include "DurableFile.h"
#include "ModalBoxWatcher.h"
#include "QuillboxConfig.h"
#include "UpdaterTestFiles.h"
#include "frmMain.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <cerrno>
#include <optional>

using namespace UpdaterTestFiles;

// Lets the enum travel through addColumn and QFETCH as a test data column. The macro has to stand
// outside any namespace and before the first use.
Q_DECLARE_METATYPE(UnchangeableInstallation::Means)

namespace {

// Names under .test are reserved for testing, so this is no public host. startCheck() leaves it
// out on purpose, because there the message must show the built-in site.
const QString site = QStringLiteral("http://dl.example.test/quillbox/");

// Stores the folder in the user's own file for this program, as key Path in group Settings. sync()
// puts it on disk before the caller builds a window that reads it.
void recordInstallation(const QString& folder)
{
    QSettings s(QStringLiteral("Quillbox"), QStringLiteral("Quillbox"));
    s.setValue(QStringLiteral("Settings/Path"), folder);
    s.sync();
}

// The other files Qt would look in for the same key: the user's file for every program of
// the maker, and the system-wide files, under the throwaway folder main() names first in
// XDG_CONFIG_DIRS.
QString usersMakerFile()
{
    return qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/Quillbox.conf");
}

// Takes the first entry of the colon-separated list: "/tmp/a/xdg:/tmp/a/more" gives
// "/tmp/a/xdg/Quillbox/Quillbox.conf". The folder need not exist yet, since QSettings creates it
// when it writes.
QString systemFile()
{
    return qEnvironmentVariable("XDG_CONFIG_DIRS").section(u':', 0, 0) +
           QStringLiteral("/Quillbox/Quillbox.conf");
}

// Writes the path into a settings file, or takes it out when `folder` is null.
void writePath(const QString& file, const QString& folder)
{
    QSettings s(file, QSettings::IniFormat);
    // Null and empty differ here: only a null string removes the key, while an empty one would be
    // stored as a path.
    if (folder.isNull())
        s.remove(QStringLiteral("Settings/Path"));
    else
        s.setValue(QStringLiteral("Settings/Path"), folder);
    s.sync();
    // A failed QCOMPARE returns from this helper only, and the calling test runs on. A caller that
    // relies on the file has to ask QTest::currentTestFailed() itself.
    QCOMPARE(s.status(), QSettings::NoError);
}

// Gives the name a screen reader would be told. A widget without an accessible interface yields a
// null string, so the caller's comparison fails instead of the test crashing.
QString accessibleName(QWidget* w)
{
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
    return iface ? iface->text(QAccessible::Name) : QString();
}

} // namespace

// QtTest finds the tests through the private slots: a slot ending in _data supplies the rows for
// its namesake, and init() runs before every test and every row.
class tst_UpdaterWindow : public QObject {
    Q_OBJECT
private slots:
    void init();
    void window();
    void controls_data();
    void controls();
    void tabOrder();
    void startCheck_data();
    void startCheck();
    void readsUsersOwnFileOnly_data();
    void readsUsersOwnFileOnly();
    void updateSucceeds();
    void failureKeepsWindowOpen_data();
    void failureKeepsWindowOpen();
    void unchangeableInstallationKeepsWindowOpen_data();
    void unchangeableInstallationKeepsWindowOpen();
};

// Brings the store back to "no installation recorded", so that no row sees a path left by an
// earlier one. If a check in here fails, QtTest does not run the test that follows.
void tst_UpdaterWindow::init()
{
    QSettings s(QStringLiteral("Quillbox"), QStringLiteral("Quillbox"));
    // Never the real user's store.
    QVERIFY(s.fileName().startsWith(qEnvironmentVariable("XDG_CONFIG_HOME") + u'/'));
    // clear() empties only the user's own file for this program. The fallback files keep their
    // entries, which is why the path is also taken out of those two below.
    s.clear();
    s.sync();
    // Must come before writePath(), which would otherwise edit a real system-wide file if the
    // redirection in main() were lost.
    QVERIFY(systemFile().startsWith(QDir::tempPath()));
    writePath(usersMakerFile(), {});
    writePath(systemFile(), {});
}

// The expected size follows from 15 twips to the pixel: 4680 / 15 = 312 and 2265 / 15 = 151. The
// folder "/nowhere" will do because the update is never started here.
void tst_UpdaterWindow::window()
{
    frmMain w(QStringLiteral("/nowhere"), site);
    QCOMPARE(w.objectName(), QStringLiteral("frmMain"));
    QCOMPARE(w.windowTitle(), QStringLiteral("Программа обновления Quillbox"));
    // 4680 x 2265 twips of client area, and the user cannot resize, minimise or maximise.
    QCOMPARE(w.size(), QSize(312, 151));
    // Equal minimum and maximum sizes are what keeps the user from resizing the window.
    QCOMPARE(w.minimumSize(), w.maximumSize());
    QVERIFY(w.windowFlags().testFlag(Qt::Dialog));
    QVERIFY(!w.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!w.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(w.windowFlags().testFlag(Qt::WindowCloseButtonHint));
}

void tst_UpdaterWindow::controls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("accessible");

    const QString description = QStringLiteral(
        "Данный пакет обновит имеющуюся у Вас копию программы Quillbox до версии 4.0 SE beta 0 "
        "(с номерной базой от 21.02.2005). Для обновления убедитесь, что программа корректно "
        "нашла папку с установленным приложением и нажмите кнопку \"Обновить\"");
    QTest::newRow("XPStaticLabel1")
        << "XPStaticLabel1" << QRect(4, 4, 305, 81) << description << description;
    QTest::newRow("XPStaticLabel2") << "XPStaticLabel2" << QRect(4, 86, 29, 19) << "Путь:"
                                    << "Путь:";
    // A read-only field with no text of its own has to take its accessible name from the label
    // beside it, hence "Путь:" against an empty text.
    QTest::newRow("xptxtPath") << "xptxtPath" << QRect(36, 86, 271, 19) << ""
                               << "Путь:";
    QTest::newRow("xpcmdUpdate") << "xpcmdUpdate" << QRect(107, 110, 99, 35) << "Обновить"
                                 << "Обновить";
}

// Reads the text through the "text" property, which QLabel, QLineEdit and QPushButton all have, so
// one body serves every row.
void tst_UpdaterWindow::controls()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(QString, accessible);

    frmMain w(QStringLiteral("/nowhere"), site);
    auto* control = w.findChild<QWidget*>(name);
    QVERIFY(control);
    QCOMPARE(control->geometry(), geometry);
    QCOMPARE(control->property("text").toString(), text);
    QCOMPARE(accessibleName(control), accessible);
    if (auto* edit = qobject_cast<QLineEdit*>(control))
        QVERIFY(edit->isReadOnly());

    // The text fits its box whole, wrapped where the box wraps it.
    const QFontMetrics fm(control->font());
    // Only a label with word wrap is measured as wrapped text; anything else must fit on one line.
    // The static_cast is reached only once qobject_cast has shown that the control is a QLabel.
    const int flags = qobject_cast<QLabel*>(control) && static_cast<QLabel*>(control)->wordWrap()
                          ? Qt::TextWordWrap
                          : 0;
    // The measuring box has the control's width but a height of 10000, so the wrapped text can
    // grow as tall as it needs. The description, for instance, must then come out no taller than
    // 81.
    const QRect needed = fm.boundingRect(QRect(0, 0, geometry.width(), 10000), flags, text);
    QVERIFY2(
        needed.width() <= geometry.width() && needed.height() <= geometry.height(),
        qPrintable(
            QStringLiteral("%1 needs %2x%3").arg(text).arg(needed.width()).arg(needed.height())));
}

// Expects a ring of two stops, the path field and the button: Tab from the button wraps to the
// field, and Backtab from the field wraps to the button.
void tst_UpdaterWindow::tabOrder()
{
    frmMain w(QStringLiteral("/nowhere"), site);
    QWidget* path = w.findChild<QWidget*>(QStringLiteral("xptxtPath"));
    QWidget* update = w.findChild<QWidget*>(QStringLiteral("xpcmdUpdate"));
    for (const char* label : {"XPStaticLabel1", "XPStaticLabel2"})
        QCOMPARE(w.findChild<QWidget*>(QLatin1String(label))->focusPolicy(), Qt::NoFocus);

    w.show();
    // Keyboard focus means nothing until the window is on screen, so the wait must precede the
    // first look at focusWidget().
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(QApplication::focusWidget(), path);
    QTest::keyClick(path, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), update);
    QTest::keyClick(update, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), path);
    QTest::keyClick(path, Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), update);
}

void tst_UpdaterWindow::startCheck_data()
{
    QTest::addColumn<bool>("recorded");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("opens");

    // With nothing recorded the window must fall back to the text "N/A", the same value the next
    // row stores explicitly; both have to end the program.
    QTest::newRow("entry missing") << false << QString() << false;
    QTest::newRow("N/A") << true << "N/A" << false;
    // The comparison is exact: anything else is a folder, whether it exists or not.
    QTest::newRow("n/a") << true << "n/a" << true;
    QTest::newRow("N/A with a space") << true << "N/A " << true;
    QTest::newRow("a folder") << true << "/opt/Quillbox" << true;
}

// Covers the decision made in Form_Load(): true lets the window open, while false comes with one
// error box and one programEnded signal.
void tst_UpdaterWindow::startCheck()
{
    QFETCH(bool, recorded);
    QFETCH(QString, path);
    QFETCH(bool, opens);
    if (recorded)
        recordInstallation(path);

    // The watcher and the spy have to exist before Form_Load(), because the box and the signal
    // both come during that call; the checks below read them without waiting.
    ModalBoxWatcher watcher;
    frmMain w; // the built-in download site
    QSignalSpy ended(&w, &frmMain::programEnded);
    QCOMPARE(w.Form_Load(), opens);
    // Form_Load() only decides and leaves showing the window to its caller, as the update tests do
    // with show().
    QVERIFY(!w.isVisible());

    auto* xptxtPath = w.findChild<QLineEdit*>(QStringLiteral("xptxtPath"));
    // The field shows the recorded text unchanged, so the trailing space of "N/A " must survive
    // both the settings file and the window.
    QCOMPARE(xptxtPath->text(), recorded ? path : QStringLiteral("N/A"));
    if (opens) {
        QVERIFY(watcher.boxes().isEmpty());
        QCOMPARE(ended.count(), 0);
        QVERIFY(!w.hasEnded());
        return;
    }
    QCOMPARE(watcher.boxes().size(), 1);
    const ModalBoxRecord& box = watcher.boxes().first();
    QCOMPARE(box.title, QStringLiteral("Программа не обнаружена"));
    QCOMPARE(box.text,
             QStringLiteral("На Вашем компьютере не обнаружена программа Quillbox. Обновление "
                            "невозможно. Установите полную версию приложения, которую можно "
                            "бесплатно скачать с сайта ") +
                 QString::fromUtf8(QuillboxConfig::DownloadSite));
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.buttons.size(), 1);
    QCOMPARE(ended.count(), 1);
    QVERIFY(w.hasEnded());
}

// Each row places a path in up to three files. Only the first column may ever reach the window; a
// path in either of the other two must count as not found.
void tst_UpdaterWindow::readsUsersOwnFileOnly_data()
{
    // Null: the file does not name a folder.
    QTest::addColumn<QString>("own");
    QTest::addColumn<QString>("maker");
    QTest::addColumn<QString>("system");
    QTest::addColumn<QString>("shown");

    const QString own = QStringLiteral("/home/user/.local/lib/quillbox");
    const QString maker = QStringLiteral("/home/user/other");
    const QString system = QStringLiteral("/usr/lib/quillbox");
    const QString none;
    const QString notFound = QStringLiteral("N/A");
    QTest::newRow("the user's own file") << own << none << none << own;
    QTest::newRow("only a system-wide file") << none << none << system << notFound;
    QTest::newRow("both: the user's own wins") << own << none << system << own;
    QTest::newRow("neither") << none << none << none << notFound;
    QTest::newRow("only the user's file for all of the maker's programs")
        << none << maker << none << notFound;
}

void tst_UpdaterWindow::readsUsersOwnFileOnly()
{
    QFETCH(QString, own);
    QFETCH(QString, maker);
    QFETCH(QString, system);
    QFETCH(QString, shown);
    // Nothing is written for a null path, since init() has already cleared the user's own file.
    if (!own.isNull())
        recordInstallation(own);
    writePath(usersMakerFile(), maker);
    writePath(systemFile(), system);
    // writePath() may have failed and returned only from itself. Going on would test files that
    // were never written.
    if (QTest::currentTestFailed())
        return;
    // The files lie where Qt looks when it falls back: the first that names a folder wins.
    QString anywhere = !own.isNull() ? own : !maker.isNull() ? maker : system;
    if (anywhere.isNull())
        anywhere = QStringLiteral("N/A");
    // A control check: plain QSettings with its fallbacks must find the planted path. In the
    // system-only row it gives "/usr/lib/quillbox" while the window must show "N/A". Without this,
    // a file put in the wrong place would let that row pass for no reason.
    QCOMPARE(QSettings(QStringLiteral("Quillbox"), QStringLiteral("Quillbox"))
                 .value(QStringLiteral("Settings/Path"), QStringLiteral("N/A"))
                 .toString(),
             anywhere);

    ModalBoxWatcher watcher;
    frmMain w(QStringLiteral("/nowhere"), site);
    QSignalSpy ended(&w, &frmMain::programEnded);
    const bool opens = shown != u"N/A";
    QCOMPARE(w.Form_Load(), opens);
    QCOMPARE(w.findChild<QLineEdit*>(QStringLiteral("xptxtPath"))->text(), shown);
    QCOMPARE(watcher.boxes().size(), opens ? 0 : 1);
    if (!opens) {
        QCOMPARE(watcher.boxes().first().title, QStringLiteral("Программа не обнаружена"));
        QCOMPARE(ended.count(), 1);
    }
}

// The good case from click to result: one plain box without an icon, one programEnded signal, and
// the new executable and manual in the installation.
void tst_UpdaterWindow::updateSucceeds()
{
    UpdateFixture f(false);
    recordInstallation(f.installation);
    ModalBoxWatcher watcher;
    frmMain w(f.updater, site);
    QSignalSpy ended(&w, &frmMain::programEnded);
    QVERIFY(w.Form_Load());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(w.findChild<QLineEdit*>(QStringLiteral("xptxtPath"))->text(), f.installation);

    QTest::mouseClick(w.findChild<QPushButton*>(QStringLiteral("xpcmdUpdate")), Qt::LeftButton);
    QVERIFY(watcher.waitForBoxes(1));
    const ModalBoxRecord& box = watcher.boxes().first();
    QCOMPARE(box.title, QStringLiteral("QuillboxUpdate"));
    QCOMPARE(box.text, QStringLiteral("Обновление завершено успешно"));
    QCOMPARE(box.icon, QMessageBox::NoIcon);
    QCOMPARE(box.buttons.size(), 1);
    QCOMPARE(ended.count(), 1);

    QCOMPARE(readFile(f.installedExe()), f.newExe);
    QCOMPARE(readFile(f.installedManual()), f.newManual);
}

// Each row pairs a fault with the exact message. All three messages end by saying that the
// installed program was left unchanged, which the test then checks against the disk.
void tst_UpdaterWindow::failureKeepsWindowOpen_data()
{
    QTest::addColumn<QString>("fault");
    // The whole text; {U} stands for the updater's folder, {P} for the installation.
    QTest::addColumn<QString>("says");
    QTest::newRow("executable payload with a bad CRC")
        << "crc"
        << QStringLiteral("Файл обновления «{U}/file1.cup» повреждён: данные повреждены (не "
                          "сходится контрольная сумма или структура архива).\n\n"
                          "Установленная программа оставлена без изменений.");
    QTest::newRow("a disk that refuses every sync")
        << "sync"
        << QStringLiteral("Не удалось распаковать файл обновления «{U}/file1.cup» в "
                          "«{U}/Quillbox.unpacked»: ошибка ввода-вывода (диск неисправен или "
                          "отключён).\n\nУстановленная программа оставлена без изменений.");
    QTest::newRow("a disk that fails to sync the installation once the executable was replaced")
        << "disk"
        << QStringLiteral("Не удалось заменить файл «{P}/Quillbox»: ошибка ввода-вывода (диск "
                          "неисправен или отключён).\n\nУстановленная программа оставлена без "
                          "изменений.");
}

// Makes an update fail, checks that window and files are as they were, then removes the fault and
// clicks again in the same window. The second try must succeed without a restart.
void tst_UpdaterWindow::failureKeepsWindowOpen()
{
    QFETCH(QString, fault);
    QFETCH(QString, says);
    UpdateFixture f(false);
    recordInstallation(f.installation);
    // Read before the payload is damaged, because the second try writes these bytes back.
    const QByteArray good = readFile(f.payload(1));
    // Declared outside the branches so that the fault lasts through the first click; only one row
    // fills it.
    std::optional<RefusingDisk> disk;
    if (fault == u"crc") {
        flipCrc(f.payload(1));
    } else if (fault == u"sync") {
        // Returns EIO, the input/output error named in the expected message, for every step but
        // HardLink.
        DurableFile::setFaultHook([](DurableFile::Step step, const QString&) {
            return step == DurableFile::Step::HardLink ? 0 : EIO;
        });
    } else {
        disk.emplace([&](DurableFile::Step step, const QString& path) {
            // Looked up afresh at each step, so the fault depends on the state of the disk. Folder
            // syncs pass while the old executable is in place, fail once the new one is there, and
            // pass again when the old one has been put back.
            const bool swapped = readFile(f.installedExe()) == f.newExe;
            return step == DurableFile::Step::SyncFolder && path == f.installation && swapped ? EIO
                                                                                              : 0;
        });
    }
    // A failed check returns from the test at once. The guard clears the hook on that path too, so
    // the fault cannot leak into later tests.
    const auto mend = qScopeGuard([] { DurableFile::setFaultHook({}); });
    // Taken after the fault is set up, so a damaged payload belongs to the starting state and any
    // difference later comes from the update itself.
    const Snapshot before = snapshot(f.root.path());

    ModalBoxWatcher watcher;
    frmMain w(f.updater, site);
    QSignalSpy ended(&w, &frmMain::programEnded);
    QVERIFY(w.Form_Load());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    auto* update = w.findChild<QPushButton*>(QStringLiteral("xpcmdUpdate"));

    // While the box is up, the window behind it is still there.
    bool windowShownUnderBox = false;
    watcher.onBox = [&](QMessageBox*) { windowShownUnderBox = w.isVisible(); };
    QTest::mouseClick(update, Qt::LeftButton);
    QVERIFY(watcher.waitForBoxes(1));
    const ModalBoxRecord& box = watcher.boxes().first();
    QCOMPARE(box.title, QStringLiteral("QuillboxUpdate"));
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.buttons.size(), 1);
    // The temporary folders differ from run to run, so the row's placeholders are filled in here
    // before the whole text is compared.
    QCOMPARE(box.text,
             QString(says)
                 .replace(QStringLiteral("{U}"), QDir::toNativeSeparators(f.updater))
                 .replace(QStringLiteral("{P}"), QDir::toNativeSeparators(f.installation)));
    QVERIFY(windowShownUnderBox);
    QVERIFY(w.isVisible());
    // The button must be usable again, or the second click below would do nothing.
    QVERIFY(update->isEnabled());
    QCOMPARE(ended.count(), 0);
    QVERIFY(snapshot(f.root.path()) == before);

    // Mended payload or disk, second try.
    writeFile(f.payload(1), good);
    // Clears the hook of the "sync" row, and the next line drops the disk of the "disk" row. In
    // the "crc" row neither has anything to undo.
    DurableFile::setFaultHook({});
    disk.reset();
    QTest::mouseClick(update, Qt::LeftButton);
    // The watcher counts boxes from its start, so the second try is awaited as box 2 and read at
    // index 1.
    QVERIFY(watcher.waitForBoxes(2));
    QCOMPARE(watcher.boxes().at(1).text, QStringLiteral("Обновление завершено успешно"));
    QCOMPARE(ended.count(), 1);
    QCOMPARE(readFile(f.installedExe()), f.newExe);
}

void tst_UpdaterWindow::unchangeableInstallationKeepsWindowOpen_data()
{
    QTest::addColumn<UnchangeableInstallation::Means>("means");
    QTest::newRow("immutable folder") << UnchangeableInstallation::Means::Immutable;
    QTest::newRow("root's folder, updated by a user")
        << UnchangeableInstallation::Means::OwnedByRoot;
}

// The same promise as in failureKeepsWindowOpen(), but with an installation folder that really
// refuses changes instead of a simulated fault.
void tst_UpdaterWindow::unchangeableInstallationKeepsWindowOpen()
{
    QFETCH(UnchangeableInstallation::Means, means);
    UpdateFixture f(false);
    recordInstallation(f.installation);
    UnchangeableInstallation protection(f, means);
    // Not every machine or account can set up both means. Such a row is skipped with the reason
    // given, not failed.
    if (!protection.unavailable().isEmpty())
        QSKIP(qPrintable(protection.unavailable()));
    const Snapshot before = snapshot(f.root.path());

    ModalBoxWatcher watcher;
    frmMain w(f.updater, site);
    QSignalSpy ended(&w, &frmMain::programEnded);
    QVERIFY(w.Form_Load());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));

    bool windowShownUnderBox = false;
    watcher.onBox = [&](QMessageBox*) { windowShownUnderBox = w.isVisible(); };
    // Click and wait both run inside asUser(), so the update is tried with that user's rights
    // until its box appears. The result is passed out and checked afterwards, because QVERIFY
    // contains a bare return, which does not fit a lambda returning bool.
    const bool boxSeen = protection.asUser([&] {
        QTest::mouseClick(w.findChild<QPushButton*>(QStringLiteral("xpcmdUpdate")), Qt::LeftButton);
        return watcher.waitForBoxes(1);
    });
    QVERIFY(boxSeen);
    const ModalBoxRecord& box = watcher.boxes().first();
    QCOMPARE(box.title, QStringLiteral("QuillboxUpdate"));
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.buttons.size(), 1);
    // What failed, where, and that nothing was changed.
    const QString staged = UpdateFixture::in(f.installation, QStringLiteral("Quillbox.new"));
    // The message names the staged file Quillbox.new, not the executable: the update has to stop
    // at writing the new file, before anything is replaced.
    QCOMPARE(box.text, QStringLiteral("Не удалось записать новый файл «%1»: нет доступа.\n\n"
                                      "Установленная программа оставлена без изменений.")
                           .arg(QDir::toNativeSeparators(staged)));
    QVERIFY(windowShownUnderBox);
    QVERIFY(w.isVisible());
    QCOMPARE(ended.count(), 0);
    QVERIFY(snapshot(f.root.path()) == before);
}

int main(int argc, char** argv)
{
    // The settings store lives in a throwaway folder, and so do the system-wide ones: both
    // are chosen before the application object exists, since Qt reads them only once.
    QTemporaryDir config;
    // Both folders are declared before the application object and so are removed after it is gone.
    QTemporaryDir system;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    qputenv("XDG_CONFIG_DIRS",
            QFile::encodeName(system.filePath(QStringLiteral("xdg")) + QStringLiteral(":") +
                              system.filePath(QStringLiteral("more"))));
    QApplication app(argc, argv);
    tst_UpdaterWindow t;
    // qExec() returns the number of failed tests, so the exit code is 0 only when none failed.
    return QTest::qExec(&t, argc, argv);
}

#include "tst_UpdaterWindow.moc"
