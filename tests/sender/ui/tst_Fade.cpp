// The fade of both windows and the About window, on real windows (offscreen platform).
#include "ModalBoxWatcher.h"
#include "QuietOffscreen.h"
#include "ui/Module1.h"
#include "ui/WindowFade.h"
#include "ui/frmAbout.h"
#include "ui/frmMain.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>
#include <QUrl>
#include <functional>

// Collects the URLs the About window's buttons hand to the desktop.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // Kept in click order, which aboutLinks relies on when it checks by index.
    QList<QUrl> urls;
public slots:
    // QDesktopServices calls this slot by the name passed as text, so renaming it breaks the call
    // at run time and not at compile time.
    void handle(const QUrl& url) { urls << url; }
};

class tst_Fade : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void alpha_data();
    void alpha();
    void outOfRangeLeavesOpacity_data();
    void outOfRangeLeavesOpacity();

    void fadeInTicks();
    void fadeOutTicksThenClosed();
    void closeDuringFadeOutRestarts();
    void closeDuringFadeIn();

    void aboutTextsAndModality();
    void aboutLinks();
    void aboutOkFadesOutAndReopensFadingIn();
    void aboutDuringMainFadeIn();
    void aboutOkDuringItsFadeIn();
    void sessionEndWithBothWindowsOpen();

private:
    // Clicks About and runs `body` while the modal window is up; a safety net closes it if
    // the body gives up early, so a failing test cannot hang in the modal loop.
    void withAbout(const std::function<void(frmAbout*)>& body);
    // Made anew by init() for each test function and data row, so fade levels and opacity do not
    // carry over.
    frmMain* m_window = nullptr;
};

void tst_Fade::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    SilenceOpacityWarnings();
    // The program ends with its last window; here the test decides when to stop.
    QApplication::setQuitOnLastWindowClosed(false);
}

void tst_Fade::init()
{
    QSettings(QStringLiteral("Quillbox"), QStringLiteral("Quillbox")).clear();
    // The function passed in returns one fixed moment, so whatever the window derives from it is
    // the same on each run.
    m_window = new frmMain(SenderSettings::builtIn(),
                           [] { return QDateTime(QDate(2026, 12, 16), QTime(12, 0)); });
}

void tst_Fade::cleanup()
{
    delete m_window;
    m_window = nullptr;
}

// The percentage is transparency. The expected alpha is (100 - percent) * 255 / 100, rounded half
// to even: 90 gives 25.5 and so 26, while 70 gives 76.5 and so 76. A result outside 0 to 255
// counts as no alpha.
void tst_Fade::alpha_data()
{
    QTest::addColumn<int>("percent");
    QTest::addColumn<int>("alpha"); // -1: no alpha, the opacity is left alone
    QTest::newRow("100") << 100 << 0;
    QTest::newRow("99") << 99 << 3;
    QTest::newRow("90 half to even") << 90 << 26;
    QTest::newRow("70 half to even") << 70 << 76;
    QTest::newRow("50 half to even") << 50 << 128;
    QTest::newRow("30 half to even") << 30 << 178;
    QTest::newRow("10 half to even") << 10 << 230;
    QTest::newRow("1") << 1 << 252;
    QTest::newRow("0") << 0 << 255;
    QTest::newRow("-1") << -1 << -1;
    QTest::newRow("101") << 101 << -1;
    // These rows lie on both sides of the 16-bit range of the product. For -28 it is 128 * 255 =
    // 32640, which fits but gives 326, past 255; for -29 it is 129 * 255 = 32895, above 32767. 228
    // and 229 mirror this below zero.
    QTest::newRow("-28 past 255") << -28 << -1;
    QTest::newRow("-29 overflows") << -29 << -1;
    QTest::newRow("228 below 0") << 228 << -1;
    QTest::newRow("229 overflows") << 229 << -1;
    QTest::newRow("-32768 overflows d") << -32768 << -1;
    QTest::newRow("32767") << 32767 << -1;
}

void tst_Fade::alpha()
{
    QFETCH(int, percent);
    QFETCH(int, alpha);
    const std::optional<int> got = Module1::TransparencyAlpha(qint16(percent));
    QCOMPARE(got.value_or(-1), alpha);
    if (alpha >= 0) {
        Module1::SetTransparency(m_window, qint16(percent));
        QCOMPARE(Module1::WindowAlpha(m_window), alpha);
    }
}

void tst_Fade::outOfRangeLeavesOpacity_data()
{
    QTest::addColumn<int>("percent");
    QTest::newRow("-1") << -1;
    QTest::newRow("101") << 101;
    QTest::newRow("30000") << 30000;
}

void tst_Fade::outOfRangeLeavesOpacity()
{
    QFETCH(int, percent);
    // 30 gives 70 * 255 / 100 = 178.5 and so 178. Clamping the second value would give 0 or 255,
    // so an unchanged 178 means that the call was ignored.
    Module1::SetTransparency(m_window, 30);
    Module1::SetTransparency(m_window, qint16(percent));
    QCOMPARE(Module1::WindowAlpha(m_window), 178);
}

void tst_Fade::fadeInTicks()
{
    m_window->Load();
    WindowFade* fade = m_window->fade();
    fade->tmrLoad->stop(); // the test ticks by hand
    QVERIFY(m_window->isVisible());
    QCOMPARE(Module1::WindowAlpha(m_window), 0);
    QCOMPARE(fade->FadeLevel, 99);

    QList<int> alphas;
    // Started again so that the check for a stopped timer below proves that a tick stopped it. No
    // event loop runs during the for loop, so the timer adds no ticks of its own.
    fade->tmrLoad->start();
    // Each tick applies the current level and then lowers it: the first shows 99 as alpha 3, the
    // hundredth shows 0 as 255 and leaves -1.
    for (int i = 0; i < 100; ++i) {
        fade->tmrLoad_Timer();
        alphas << Module1::WindowAlpha(m_window);
    }
    QCOMPARE(alphas.first(), 3);
    QCOMPARE(alphas.last(), 255);
    QVERIFY(std::is_sorted(alphas.begin(), alphas.end()));
    QCOMPARE(fade->FadeLevel, -1);
    QVERIFY(!fade->tmrLoad->isActive());
    // One level every 10 ms makes a fade last about a second.
    QCOMPARE(fade->tmrLoad->interval(), 10);
    QCOMPARE(fade->tmrLoad->timerType(), Qt::PreciseTimer);
}

void tst_Fade::fadeOutTicksThenClosed()
{
    m_window->Load();
    WindowFade* fade = m_window->fade();
    QTRY_VERIFY(!fade->tmrLoad->isActive());

    QVERIFY(!m_window->close()); // the request is turned into a fade-out
    QVERIFY(m_window->isVisible());
    QVERIFY(fade->tmrUnload->isActive());
    QCOMPARE(fade->FadeLevel, 0);
    fade->tmrUnload->stop();

    // Levels 0 to 99 take 100 ticks. The first merely applies full opacity again, so tick 100
    // shows level 99, alpha 3, with the window still up.
    for (int tick = 1; tick <= 100; ++tick) {
        fade->tmrUnload_Timer();
        QVERIFY2(m_window->isVisible(), qPrintable(QString::number(tick)));
    }
    QCOMPARE(Module1::WindowAlpha(m_window), 3);
    fade->tmrUnload_Timer(); // the 101st tick: invisible, then closed from code
    QCOMPARE(Module1::WindowAlpha(m_window), 0);
    QVERIFY(!m_window->isVisible());
    QVERIFY(!fade->tmrUnload->isActive());
    QCOMPARE(fade->FadeLevel, 0);
}

void tst_Fade::closeDuringFadeOutRestarts()
{
    m_window->Load();
    WindowFade* fade = m_window->fade();
    QTRY_VERIFY(!fade->tmrLoad->isActive());
    m_window->close();
    fade->tmrUnload->stop();
    for (int i = 0; i < 60; ++i)
        fade->tmrUnload_Timer();
    QCOMPARE(fade->FadeLevel, 60);

    // A second request does not hasten the closing: it is refused as well and puts the level back
    // to 0, so the next tick jumps from alpha 105 (level 59) to 255.
    QVERIFY(!m_window->close());
    QCOMPARE(fade->FadeLevel, 0);
    QVERIFY(fade->tmrUnload->isActive());
    fade->tmrUnload_Timer();
    QCOMPARE(Module1::WindowAlpha(m_window), 255);
    QVERIFY(m_window->isVisible());
    // Left to its timer, the restarted fade-out still ends with the window closed.
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->isVisible(), 10000);
}

void tst_Fade::closeDuringFadeIn()
{
    m_window->Load();
    WindowFade* fade = m_window->fade();
    fade->tmrLoad->stop();
    for (int i = 0; i < 30; ++i)
        fade->tmrLoad_Timer();
    // Runs again so that close() meets a fade-in in progress, at alpha 76 after levels 99 to 70.
    // Both fades share FadeLevel, one lowering it and one raising it, so their timers must not run
    // together.
    fade->tmrLoad->start();
    m_window->close();
    QVERIFY(!fade->tmrLoad->isActive()); // the fade-out took over
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->isVisible(), 10000);
    QCOMPARE(Module1::WindowAlpha(m_window), 0);
}

void tst_Fade::withAbout(const std::function<void(frmAbout*)>& body)
{
    bool ran = false;
    // The click below enters the dialog's modal loop and returns once that has ended, so this zero
    // timer has to be set first; it fires inside the loop and runs the body there. The variables
    // captured by reference are therefore still alive. A failed check in a body leaves only the
    // body, which is why some tests set a flag as its last step and check it afterwards.
    QTimer::singleShot(0, this, [&] {
        auto* about = qobject_cast<frmAbout*>(QApplication::activeModalWidget());
        if (about) {
            ran = true;
            body(about);
        }
        // Whatever the body did, make sure the modal loop ends.
        if (auto* still = qobject_cast<frmAbout*>(QApplication::activeModalWidget()))
            still->done(QDialog::Rejected);
    });
    m_window->findChild<QPushButton*>(QStringLiteral("cmdAbout"))->click();
    QVERIFY(ran);
}

void tst_Fade::aboutTextsAndModality()
{
    m_window->Load();
    QTRY_VERIFY(!m_window->fade()->tmrLoad->isActive());
    bool checked = false;
    withAbout([&](frmAbout* about) {
        QCOMPARE(about->windowTitle(), QStringLiteral("О программе Quillbox"));
        QVERIFY(about->isModal());
        QCOMPARE(QApplication::activeModalWidget(), about);
        QCOMPARE(about->size(), QSize(426, 467));
        QCOMPARE(about->minimumSize(), about->maximumSize());
        QVERIFY(!(about->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
        QCOMPARE(about->windowType(), Qt::Dialog);
        QCOMPARE(about->parentWidget(), m_window); // owned: no taskbar entry
        auto text = [about](const char* name) {
            return about->findChild<QLabel*>(QLatin1String(name))->text();
        };
        QCOMPARE(text("lblTitle"), QStringLiteral("Название приложения: Quillbox"));
        QCOMPARE(text("lblVersion"), QStringLiteral("Версия: 4.0 SE beta 0"));
        QCOMPARE(text("lblDescription"),
                 QStringLiteral("Описание приложения: Quillbox позволит Вам с ПК, подключенного "
                                "к сети Интернет, отправлять короткие текстовые сообщения  (SMS) "
                                "абонентам компаний СМАРТС, МСС-Поволжье и МТС-Самара"));
        auto* www = about->findChild<QLabel*>(QStringLiteral("lblWWW"));
        auto* mail = about->findChild<QLabel*>(QStringLiteral("lblEMail"));
        QVERIFY(!www->isVisible() && !mail->isVisible());
        QCOMPARE(www->text(), SenderSettings::builtIn().homeSite);
        QCOMPARE(mail->text(), SenderSettings::builtIn().contactEmail);
        QCOMPARE(www->toolTip(), QStringLiteral("Щелкните здесь для открытия моего сайта"));
        QCOMPARE(mail->toolTip(), QStringLiteral("Щелкните здесь для отправки мне письма"));
        QVERIFY(!about->findChild<QLabel*>(QStringLiteral("Image1"))->pixmap().isNull());
        QVERIFY(!about->findChild<QPushButton*>(QStringLiteral("cmdIE"))->icon().isNull());
        QVERIFY(!about->findChild<QPushButton*>(QStringLiteral("cmdMail"))->icon().isNull());
        QCOMPARE(about->findChild<QPushButton*>(QStringLiteral("cmdOK"))->text(),
                 QStringLiteral(" OK "));
        // Focus order: OK, the site, the mail.
        QCOMPARE(about->focusWidget()->objectName(), QStringLiteral("cmdOK"));
        QStringList order;
        QWidget* w = about->focusWidget();
        // The focus chain is a ring that also holds widgets Tab does not stop at, so the walk ends
        // back at its start and keeps those with the Tab policy.
        do {
            if (w->focusPolicy() & Qt::TabFocus)
                order << w->objectName();
            w = w->nextInFocusChain();
        } while (w != about->focusWidget());
        QCOMPARE(order, QStringList({"cmdOK", "cmdIE", "cmdMail"}));
        // The main window takes no input meanwhile.
        QVERIFY(QApplication::activeModalWidget() != m_window);
        QCOMPARE(QGuiApplication::modalWindow(), about->windowHandle());
        checked = true;
    });
    QVERIFY(checked);
}

void tst_Fade::aboutLinks()
{
    UrlCatcher catcher;
    // Routes both schemes to the catcher, so the clicks open no browser or mail program. A home
    // site with another scheme would not arrive there, and the count below would fail.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "handle");
    QDesktopServices::setUrlHandler(QStringLiteral("mailto"), &catcher, "handle");
    m_window->Load();
    withAbout([&](frmAbout* about) {
        about->findChild<QPushButton*>(QStringLiteral("cmdIE"))->click();
        about->findChild<QPushButton*>(QStringLiteral("cmdMail"))->click();
    });
    // Done before the checks, because a failed one returns at once and would leave the handlers
    // registered while the catcher goes out of scope.
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));
    QCOMPARE(catcher.urls.size(), 2);
    QCOMPARE(catcher.urls[0].toString(), SenderSettings::builtIn().homeSite);
    QCOMPARE(catcher.urls[1].toString(),
             QStringLiteral("mailto:") + SenderSettings::builtIn().contactEmail +
                 QStringLiteral("?subject=Quillbox"));
}

void tst_Fade::aboutOkFadesOutAndReopensFadingIn()
{
    m_window->Load();
    // The second opening shows that the first fade-out left nothing behind: the window has to
    // start transparent and become opaque again.
    for (int opening = 0; opening < 2; ++opening) {
        bool closedByFade = false;
        withAbout([&](frmAbout* about) {
            QCOMPARE(Module1::WindowAlpha(about) < 255, true); // starts transparent, fades in
            QTRY_VERIFY(!about->fade()->tmrLoad->isActive());
            QCOMPARE(Module1::WindowAlpha(about), 255);
            about->findChild<QPushButton*>(QStringLiteral("cmdOK"))->click();
            QVERIFY(about->isVisible());
            QVERIFY(about->fade()->tmrUnload->isActive());
            // OK again during the fade-out starts it over from opaque.
            QTest::qWait(200);
            about->findChild<QPushButton*>(QStringLiteral("cmdOK"))->click();
            QCOMPARE(about->fade()->FadeLevel, 0);
            QTRY_VERIFY_WITH_TIMEOUT(!about->isVisible(), 10000);
            closedByFade = true;
        });
        QVERIFY(closedByFade);
    }
}

void tst_Fade::aboutDuringMainFadeIn()
{
    m_window->Load();
    // Guards the premise of the test: the main window must still be fading when About opens.
    QVERIFY(m_window->fade()->tmrLoad->isActive());
    withAbout([&](frmAbout* about) {
        // Each window runs its own fade to its end.
        QTRY_VERIFY_WITH_TIMEOUT(!m_window->fade()->tmrLoad->isActive(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!about->fade()->tmrLoad->isActive(), 10000);
        QCOMPARE(Module1::WindowAlpha(m_window), 255);
        QCOMPARE(Module1::WindowAlpha(about), 255);
        QCOMPARE(m_window->fade()->FadeLevel, -1);
        QCOMPARE(about->fade()->FadeLevel, -1);
    });
}

void tst_Fade::aboutOkDuringItsFadeIn()
{
    m_window->Load();
    withAbout([&](frmAbout* about) {
        // Some 10 of the 100 ticks, so the fade-in is still under way when OK is clicked.
        QTest::qWait(100);
        QVERIFY(about->fade()->tmrLoad->isActive());
        about->findChild<QPushButton*>(QStringLiteral("cmdOK"))->click();
        QVERIFY(!about->fade()->tmrLoad->isActive());
        QTRY_VERIFY_WITH_TIMEOUT(!about->isVisible(), 10000);
        QCOMPARE(Module1::WindowAlpha(about), 0);
    });
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->fade()->tmrLoad->isActive(), 10000);
    QCOMPARE(Module1::WindowAlpha(m_window), 255);
}

void tst_Fade::sessionEndWithBothWindowsOpen()
{
    m_window->Load();
    withAbout([&](frmAbout* about) {
        QTest::qWait(50);
        // One call that names no window has to start the fade-out in both of them.
        WindowFade::EndSession();
        QVERIFY(about->fade()->tmrUnload->isActive());
        QVERIFY(m_window->fade()->tmrUnload->isActive());
        // About is waited for in here, since withAbout() returns only when the modal loop has
        // ended; the main window's fade-out may finish after that.
        QTRY_VERIFY_WITH_TIMEOUT(!about->isVisible(), 10000);
    });
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->isVisible(), 10000);
}

QTEST_MAIN(tst_Fade)
#include "tst_Fade.moc"
