// Sending through the real main window: a loopback server plays the home site and the
// gateways, the settings store is a real file in a temporary folder, the clock is the test's.
#include "BrokenHttp2Server.h"
#include "ClosedPort.h"
#include "FileFaults.h"
#include "LatencyRelay.h"
#include "LoopbackHttpServer.h"
#include "ModalBoxWatcher.h"
#include "QuietOffscreen.h"
#include "QuillboxError.h"
#include "ServerConnections.h"
#include "TestCa.h"
#include "UserErrors.h"
#include "message/VersionGate.h"
#include "store/DayRecord.h"
#include "store/RecordCipher.h"
#include "store/SettingsStore.h"
#include "ui/Module1.h"
#include "ui/WindowFade.h"
#include "ui/controls/MaskedEdit.h"
#include "ui/controls/PictureButton.h"
#include "ui/controls/WaitAnimation.h"
#include "ui/frmMain.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using Answer = LoopbackHttpServer::Answer;
// A QVariant can hold an Answer only once it is a registered metatype, and
// gatewayConnectionsOverTwoSends_data passes whole answers as a column. The macro has to stand
// outside any namespace and before the first addColumn that names the type.
Q_DECLARE_METATYPE(Answer)

namespace {
// Compared whole with the title of each box whose title is checked, so a new version text in the
// window's title has to be changed here too.
const QString Title = QStringLiteral("Quillbox 4.0 SE beta 0");
const QString ServerProblem = QStringLiteral(
    "Не удалось отправить сообщение из-за проблем с внешним сервером. Повторите попытку позже");
const QString NotConnected = QStringLiteral(
    "Не удалось отправить сообщение. Вероятно Вы не подключены к интернету или произошел сбой");
const QString LimitReached = QStringLiteral("Вы исчерпали свой лимит отправки SMS-сообщений");
// Only the start of the message: the error number and a reason in brackets follow, as in "№5
// (reason)". Tests therefore check it with startsWith, and storeRefusingWrites also checks the
// number and the closing bracket.
const QString NotCounted =
    QStringLiteral("Сообщение отправлено, но его не удалось учесть в счётчике из-за ошибки №");
// The first line of the refusal only. versionRefused compares the whole text, with the download
// site at its end; the other tests need no more than this to recognise the box.
const QString Refused =
    QStringLiteral("Извините, данная версия программы больше не поддерживается.\r\n");

// Ways the settings store refuses writes that hold for root too.
enum class StoreFault { FolderInItsPlace, FileSizeLimit, Immutable };
// Ways a close reaches the window.
enum class CloseBy { Close, CloseTwice, SessionEnd };

// The ordinary, complete answer that tests start from. Delay, headers and misbehaviour keep their
// defaults, and a test that needs them sets them on the returned copy before handing it to a
// server.
Answer Text(const QByteArray& body, int status = 200)
{
    Answer a;
    a.status = status;
    a.body = body;
    return a;
}

// The warning of an error of the exchange, whole; `detail` follows the description.
QString UnknownError(const UserError& error, const QString& detail = QString())
{
    // An error numbered 5 with the text "X" gives "…№5 (X)", and with the detail "Y" it gives "…№5
    // (X: Y)". The detail stays inside the brackets, which is where the certificate rows of
    // overHttpsAndRedirects expect it.
    return QStringLiteral("Не удалось отправить сообщение из-за неизвестной ошибки №") +
           QString::number(error.number) + QStringLiteral(" (") + error.text() +
           (detail.isEmpty() ? QString() : QStringLiteral(": ") + detail) + QStringLiteral(")");
}

} // namespace

// Each data row runs between its own init and cleanup. A test first shapes the servers' answers,
// m_settings and the stored record, then calls openWindow, fills in the number and message, and
// drives one send with clickSendAndWait. What must be in place at the window's start has to come
// before openWindow, because the settings are handed over in the constructor and the day's count
// is on show as soon as Load returns.
class tst_Send : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void sendsEachGateway_data();
    void sendsEachGateway();
    void sendingStateIsVisibleAndExclusive();
    void inputDuringSendIsDropped();
    void gatewayConnectionOpensDuringVersionCheck_data();
    void gatewayConnectionOpensDuringVersionCheck();
    void failures_data();
    void failures();
    void overHttpsAndRedirects_data();
    void overHttpsAndRedirects();
    void versionRefused_data();
    void versionRefused();
    void ninthThenTenthThenLimit();
    void limitAtStartup();
    void yesterdaysLimitAndFutureDate_data();
    void yesterdaysLimitAndFutureDate();
    void dateChangesWhileRunning();
    void storeRefusingWrites_data();
    void storeRefusingWrites();
    void closeDuringSend_data();
    void closeDuringSend();
    void sendDuringFadeOut();
    void headersTheServersSee_data();
    void headersTheServersSee();
    void largePageAfterGivenUpVersionText_data();
    void largePageAfterGivenUpVersionText();
    void formGoesOnceWhenItsConnectionCloses_data();
    void formGoesOnceWhenItsConnectionCloses();
    void gatewayConnectionsOverTwoSends_data();
    void gatewayConnectionsOverTwoSends();
    void slowUsagePageLoadsToItsEnd_data();
    void slowUsagePageLoadsToItsEnd();
    void newSendReplacesLoadingPage();
    void closingTheWindowEndsThePage_data();
    void closingTheWindowEndsThePage();
    void usagePageBehindRedirect_data();
    void usagePageBehindRedirect();

private:
    void openWindow();
    void openWithSlowGateway();
    void storeRecord(const QDate& day, const QString& count);
    QString storedRecord();
    void typeNumber(const QString& digits);
    void setMessage(const QString& text);
    // True once sendFinished has been emitted, false if 15 s pass without it. A refused or failed
    // send also counts as finished, so the outcome has to be read from the boxes, the counter and
    // the servers' requests.
    bool clickSendAndWait();
    // The name is the object name set in the window. findChild gives null for an unknown name or a
    // wrong type, and callers use the result at once, so renaming a control in the window means
    // renaming it here.
    template <typename T> T* child(const char* name)
    {
        return m_window->findChild<T*>(QLatin1String(name));
    }
    QString counter() { return child<QLabel>("lblSentSMSCounter")->text(); }
    void verifyIdle();
    void gatewayBehind(const LatencyRelay& relay, bool tls);
    void setStoreFault(StoreFault fault, bool on);

    // Created by init and deleted by cleanup for each row, so requests, answers and recorded boxes
    // do not carry over from one row to the next.
    LoopbackHttpServer* m_home = nullptr;
    LoopbackHttpServer* m_gateway = nullptr;
    SenderSettings m_settings;
    // The window's clock reads this member on each call, so assigning it moves the program's date
    // at once, even while the window is open. dateChangesWhileRunning and the tests that repeat
    // sends rely on that.
    QDateTime m_now;
    // Null until openWindow has constructed the window, and again after
    // closingTheWindowEndsThePage has deleted it. cleanup copes with both, as deleting null does
    // nothing.
    frmMain* m_window = nullptr;
    ModalBoxWatcher* m_boxes = nullptr;
    // Holds the file size limit while that store fault is on; setStoreFault lifts the fault by
    // resetting it. cleanup resets it as well, so a test that ends early does not leave the limit
    // on for the next row.
    std::unique_ptr<FileSizeLimit> m_sizeLimit;
};

// Runs once, before any window or server exists. Test mode sends QStandardPaths to separate
// folders, and the test CA has to be trusted before the first https row connects.
void tst_Send::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    SilenceOpacityWarnings();
    // Several tests close the only window while they still wait in the event loop. By default Qt
    // would then ask the application to quit, which could cut those waits short.
    QApplication::setQuitOnLastWindowClosed(false);
    QVERIFY(TrustTestCa());
}

// Sets up the case where everything works: an empty store, a version text that accepts this
// program, an empty usage page and a gateway that answers 200. Each test changes only the part it
// is about.
void tst_Send::init()
{
    // An earlier run that was killed never reached cleanup, so the store is emptied before the row
    // as well as after it. A leftover record would change the starting count.
    QSettings(QStringLiteral("Quillbox"), QStringLiteral("Quillbox")).clear();
    m_home = new LoopbackHttpServer;
    m_gateway = new LoopbackHttpServer;
    QVERIFY(m_home->listen());
    QVERIFY(m_gateway->listen());
    m_home->setAnswer("/quillbox/version.txt", Text("4.0.0\r\n"));
    m_home->setAnswer("/quillbox/hiddenpage.htm", Text("<html></html>"));
    m_gateway->setDefaultAnswer(Text("<html>ok</html>"));

    m_settings = SenderSettings::builtIn();
    m_settings.homeSite = m_home->url();
    // Every network's gateway becomes the same loopback server, so a test tells the networks apart
    // by the request's target and body. The address has no scheme here; tests over https put the
    // server's full url in its place.
    m_settings.gatewayHosts.fill(m_gateway->hostAndPort());
    // Expected texts are built on this moment: records begin with 161226, and forms carry Hour=14,
    // Min=30 and Day=17, the day after.
    m_now = QDateTime(QDate(2026, 12, 16), QTime(14, 30));
    m_boxes = new ModalBoxWatcher;
}

// Runs after failed and skipped rows too, so it undoes every store fault whether or not the test
// did. The faults go first, because the store could not be cleared while it refuses writes.
void tst_Send::cleanup()
{
    m_sizeLimit.reset();
    const QString file = SettingsStore().fileName();
    // The folder is released before the file, the same order setStoreFault uses. Both calls are
    // made without a check, since in most rows there is no flag to remove.
    SetImmutable(QFileInfo(file).absolutePath(), false);
    SetImmutable(file, false);
    // FolderInItsPlace puts a folder where the settings file belongs. If the test stopped before
    // taking it away, it has to go here, or the next row could not write its settings.
    if (QFileInfo(file).isDir())
        QDir(file).removeRecursively();
    // The window goes first, while the servers it may still be connected to and the watcher of its
    // boxes exist. The pointer is set to null because init does not do it, and limitAtStartup
    // looks at it before a new window is there.
    delete m_window;
    m_window = nullptr;
    delete m_boxes;
    delete m_home;
    delete m_gateway;
    QSettings(QStringLiteral("Quillbox"), QStringLiteral("Quillbox")).clear();
}

// Call it after the answers, m_settings and any stored record are ready. Load can already show a
// box, for the day's limit or for a store that refuses writes, so an onBox handler meant for it
// must also be set before.
void tst_Send::openWindow()
{
    m_window = new frmMain(m_settings, [this] { return m_now; });
    // Short bounds, set before Load, so that a stalled exchange ends by the program's own time-out
    // well within the 15 s clickSendAndWait allows. A test that needs other bounds calls this
    // again after openWindow and before the send.
    m_window->setNetworkTimeouts(3000, 3000, 3000);
    m_window->Load();
}

// A window ready to send "hi" to a MegaFon number through a gateway that takes 600 ms.
void tst_Send::openWithSlowGateway()
{
    Answer slow = Text("ok");
    slow.delayMs = 600;
    m_gateway->setDefaultAnswer(slow);
    openWindow();
    typeNumber(QStringLiteral("9271234567"));
    setMessage(QStringLiteral("hi"));
}

// Writes through the program's own DayRecord and cipher, with the key the window will use, so the
// window reads it as a record of its own. The count is two digits: 16 December 2026 with "03" is
// stored as "16122603". Call it before openWindow and before any store fault.
void tst_Send::storeRecord(const QDate& day, const QString& count)
{
    SettingsStore store;
    RecordCipher cipher(m_settings.recordKey);
    // The record takes its date from this clock, fixed at noon of the wanted day, and not from
    // m_now. That lets yesterdaysLimitAndFutureDate store a record of another day.
    DayRecord record(
        store, cipher, [day] { return QDateTime(day, QTime(12, 0)); },
        QStringLiteral("/opt/quillbox"));
    record.SaveDayRecord(count);
}

// Three results can be told apart: empty when there is no record, "?" when there is one that the
// key does not decrypt, and otherwise the plain text, day, month, two-digit year and count, such
// as "16122601".
QString tst_Send::storedRecord()
{
    const std::optional<QString> id = SettingsStore().readId();
    if (!id)
        return QString();
    return RecordCipher(m_settings.recordKey).decrypt(*id).value_or(QStringLiteral("?"));
}

// The digits go in as key presses, so they pass through the field's mask and the handlers that
// choose the network, as they do for a user. The field is cleared first, because typing would
// otherwise add to an earlier number.
void tst_Send::typeNumber(const QString& digits)
{
    auto* field = child<MaskedEdit>("mskNumber");
    field->clear();
    field->setFocus();
    QTest::keyClicks(field, digits);
}

void tst_Send::setMessage(const QString& text)
{
    child<QPlainTextEdit>("txtMessageText")->setPlainText(text);
}

// One press of Send, followed to its end.
bool tst_Send::clickSendAndWait()
{
    // The spy has to exist before the click. The send may run to its end inside click(), and then
    // the signal has already come: count() sees it, while wait() alone would sit out its 15 s for
    // a second one.
    QSignalSpy finished(m_window, &frmMain::sendFinished);
    child<PictureButton>("cmdSend")->click();
    return finished.count() > 0 || finished.wait(15000);
}

// Every gateway host is the relay, which passes each connection on to the gateway.
void tst_Send::gatewayBehind(const LatencyRelay& relay, bool tls)
{
    // The relay must already be listening, since its port goes into the address. The scheme has to
    // match the gateway behind it: with https, ServeTls must have been called on m_gateway.
    m_settings.gatewayHosts.fill(QStringLiteral("%1://127.0.0.1:%2")
                                     .arg(tls ? QStringLiteral("https") : QStringLiteral("http"))
                                     .arg(relay.port()));
}

// The state in which another message can be sent. Tests call it after successes, failures and
// refusals alike, so a path that forgets to restore one part of the window shows up whatever its
// outcome was.
void tst_Send::verifyIdle()
{
    auto* send = child<PictureButton>("cmdSend");
    QCOMPARE(send->text(), QStringLiteral("Отправить"));
    QVERIFY(send->isEnabled());
    QVERIFY(!child<WaitAnimation>("prgSendSMS")->isVisible());
    // Checked apart from visibility: an animation that is hidden but still running would pass the
    // check above.
    QVERIFY(!child<WaitAnimation>("prgSendSMS")->isAnimating());
    QVERIFY(!m_window->isSending());
    // The disabled look is the no-network mark again.
    QCOMPARE(send->disabledPicture().pixmap(QSize(16, 16), 1.0).toImage(),
             QIcon(QStringLiteral(":/marks/na.png")).pixmap(QSize(16, 16), 1.0).toImage());
}

// One row for each form of request. The bodies are compared byte for byte, so the order of the
// fields and the encoding are part of what is pinned.
void tst_Send::sendsEachGateway_data()
{
    QTest::addColumn<QString>("digits");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("body");

    // The longest message here, 70 characters. The chars field carries that count inside a
    // percent-encoded font tag, so its length has to agree with sendtext.
    QTest::newRow("code 1, 70 characters")
        << "9022410045" << QString(70, u'a') << QByteArray("/send_sms/")
        << "object=smssender&mode=send_sms&phone=79022410045&sendtext=" + QByteArray(70, 'a') +
               "&chars=%3Cfont+color%3D%27green%27%3E70%3C%2Ffont%3E&x=41&y=9";
    // Cyrillic is transliterated first and then form-encoded: "Привет" becomes "Privet", a space
    // becomes "+", and the signs that would split or alter the form become %26, %3D, %2B, %25 and
    // %23.
    QTest::newRow("code 2, specials")
        << "9271234567" << QStringLiteral("Привет & = + % #") << QByteArray("/sms/")
        << QByteArray("flash=0&value=1&Addr=79271234567&smbody=Privet+%26+%3D+%2B+%25+%23"
                      "&Ok.x=6&Ok.y=9");
    // An empty message is still sent, with Msg empty and count=0. Hour and Min are the clock's
    // 14:30, but Day is 17, one after the clock's 16.
    QTest::newRow("code 3, empty message")
        << "9170000001" << QString() << QByteArray("/sms/cgi.exe?function=sms_send")
        << QByteArray("MMObjectType=0&MMObjectID=&To=79170000001&Msg=&count=0&Hour=14&Min=30"
                      "&Day=17&Mon=12&Year=2026&Lang=2");
    // The number is split, 904 3000007 into Prefix=7904 and phone=3000007. The remaining
    // characters are counted after transliteration: "Жук" becomes "ZHuk", four characters, and 160
    // - 4 = 156.
    QTest::newRow("code 4") << "9043000007" << QStringLiteral("Жук")
                            << QByteArray("/cgi-bin/sms33.cgi")
                            << QByteArray("Prefix=7904&phone=3000007&message=ZHuk&remainchars=156");
    QTest::newRow("code 6")
        << "9185000000" << QStringLiteral("ok") << QByteArray("/cgi-bin/cgi.exe?function=sms_send")
        << QByteArray("MMObjectType=0&MMObjectID=&To=79185000000&Msg=ok&count=2&Hour=14&Min=30"
                      "&Day=17&Mon=12&Year=2026&Lang=2");
}

// Follows one successful send through everything it touches: the form, the version request, the
// usage page, the counter, the stored record and the two values in the settings file.
void tst_Send::sendsEachGateway()
{
    QFETCH(QString, digits);
    QFETCH(QString, message);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, body);
    openWindow();
    typeNumber(digits);
    setMessage(message);
    QVERIFY(clickSendAndWait());

    QCOMPARE(m_boxes->boxes().size(), 0); // success shows nothing but the counter
    QCOMPARE(m_gateway->requests().size(), 1);
    const LoopbackHttpServer::Request& r = m_gateway->requests().first();
    QCOMPARE(r.method, QByteArray("POST"));
    QCOMPARE(r.target, target);
    QCOMPARE(r.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    QCOMPARE(r.body, body);
    // The usage page loads on a thread of its own: it may reach the server after the send.
    QTRY_COMPARE_WITH_TIMEOUT(m_home->requestsTo("/quillbox/hiddenpage.htm").size(), 1, 10000);
    const QList<LoopbackHttpServer::Request> version = m_home->requestsTo("/quillbox/version.txt");
    QCOMPARE(version.size(), 1);
    QCOMPARE(version.first().header("User-Agent"), QByteArray("API-Guide test program"));

    QCOMPARE(counter(), QStringLiteral("Отправлено сообщений за сегодня: 1"));
    // Day 16, month 12, year 26, count 01: the first message of the day is written as a new
    // record.
    QCOMPARE(storedRecord(), QStringLiteral("16122601"));
    QSettings settings(QStringLiteral("Quillbox"), QStringLiteral("Quillbox"));
    QCOMPARE(settings.value(QStringLiteral("Settings/Version")).toString(),
             QStringLiteral("4.0.0"));
    QCOMPARE(settings.value(QStringLiteral("Settings/Path")).toString(),
             QDir::toNativeSeparators(QCoreApplication::applicationDirPath()));
    verifyIdle();
}

// Samples the window every 50 ms while the gateway holds its answer for 600 ms, and keeps pressing
// Send all the while. The gateway must still get a single form.
void tst_Send::sendingStateIsVisibleAndExclusive()
{
    openWithSlowGateway();
    auto* send = child<PictureButton>("cmdSend");
    auto* wait = child<WaitAnimation>("prgSendSMS");

    bool sawSendingState = false;
    int positionsSeen = 0;
    QTimer probe;
    // No real position is expected to be -1, so the first one sampled counts as a change.
    // positionsSeen > 2 therefore means the animation moved at least twice.
    int lastPosition = -1;
    connect(&probe, &QTimer::timeout, this, [&] {
        if (!m_window->isSending())
            return;
        // Assigned afresh on each tick, not gathered, so the last tick during the send decides. A
        // state that was right at first and fell apart before the end would fail the test.
        sawSendingState =
            send->text() == QStringLiteral("Отправка…") && !send->isEnabled() &&
            wait->isVisible() && wait->isAnimating() &&
            send->shownPicture().pixmap(QSize(16, 16), 1.0).toImage() ==
                QIcon(QStringLiteral(":/marks/megafon.png")).pixmap(QSize(16, 16), 1.0).toImage();
        if (wait->position() != lastPosition) {
            lastPosition = wait->position();
            ++positionsSeen;
        }
        // A click that gets through now must not start a second send.
        QTest::mouseClick(send, Qt::LeftButton);
        // A direct call does not go through mouse events, so it also reaches a button whose clicks
        // are merely filtered out. The button's own disabled state has to stop it.
        send->click();
    });
    probe.start(50);
    QVERIFY(clickSendAndWait());
    probe.stop();
    QVERIFY(sawSendingState);
    QVERIFY2(positionsSeen > 2, "the wait animation moves while the window waits");
    // Time for a second form to arrive, had one of the presses started a send. Counting at once
    // could miss it.
    QTest::qWait(100);
    QCOMPARE(m_gateway->requests().size(), 1);
    QCOMPARE(counter(), QStringLiteral("Отправлено сообщений за сегодня: 1"));
    verifyIdle();
    // The logo stays on the button afterwards.
    QCOMPARE(send->picture().pixmap(QSize(16, 16), 1.0).toImage(),
             QIcon(QStringLiteral(":/marks/megafon.png")).pixmap(QSize(16, 16), 1.0).toImage());
}

// Types into the message, presses Return and clicks About at the moment the gateway has the form.
// None of it may take effect, neither at once nor when the send is over.
void tst_Send::inputDuringSendIsDropped()
{
    openWithSlowGateway();
    auto* message = child<QPlainTextEdit>("txtMessageText");
    auto* about = child<PictureButton>("cmdAbout");
    message->setFocus();

    // An About window that opens is counted and closed, so that the send can end either way.
    int aboutWindows = 0;
    // Polls instead of waiting for a signal, because an About window that ran modally would hold
    // up the test's own code, while a timer still fires inside its event loop.
    QTimer aboutWatch;
    connect(&aboutWatch, &QTimer::timeout, this, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == QLatin1String("frmAbout") && w->isVisible() &&
                !w->property("seen").toBool()) {
                // Marks the window as counted, so that one still visible at the next tick, 20 ms
                // later, does not count twice.
                w->setProperty("seen", true);
                ++aboutWindows;
                w->close();
            }
        }
    });
    aboutWatch.start(20);
    bool aboutEnabled = false;
    // The request's arrival is a sure moment in the middle of the send: the form is out and its
    // answer is 600 ms away.
    connect(m_gateway, &LoopbackHttpServer::requestReceived, m_window, [&] {
        // About has to be visible and enabled at this point. Were it disabled, its click would be
        // lost for that reason and the test would show nothing about dropped input.
        aboutEnabled = m_window->isSending() && about->isEnabled() && about->isVisible();
        QTest::keyClicks(message, QStringLiteral("abc"));
        QTest::keyClick(message, Qt::Key_Return);
        QTest::mouseClick(about, Qt::LeftButton);
    });
    QVERIFY(clickSendAndWait());
    // Input that was only held back would be delivered after the send. This wait lets it come, and
    // gives the 20 ms watch several ticks to see an About window.
    QTest::qWait(200);
    QVERIFY(aboutEnabled);
    QCOMPARE(message->toPlainText(), QStringLiteral("hi"));
    QCOMPARE(aboutWindows, 0);
    QCOMPARE(m_gateway->requests().size(), 1);
    QCOMPARE(m_gateway->requests().first().method, QByteArray("POST"));
    QCOMPARE(counter(), QStringLiteral("Отправлено сообщений за сегодня: 1"));
}

// All six networks over plain http, two of them over https as well, and one with a version that is
// refused: the early connection is opened there too, although no form follows.
void tst_Send::gatewayConnectionOpensDuringVersionCheck_data()
{
    QTest::addColumn<QString>("digits");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QByteArray>("version");

    // A number of each network, 1 to 6.
    const QString numbers[] = {QStringLiteral("9022410045"), QStringLiteral("9271234567"),
                               QStringLiteral("9170000001"), QStringLiteral("9043000007"),
                               QStringLiteral("9176001234"), QStringLiteral("9185000000")};
    for (int network = 1; network <= 6; ++network)
        QTest::addRow("network %d, http", network)
            << numbers[network - 1] << false << QByteArray("4.0.0\r\n");
    QTest::newRow("network 2, https") << numbers[1] << true << QByteArray("4.0.0\r\n");
    QTest::newRow("network 6, https") << numbers[5] << true << QByteArray("4.0.0\r\n");
    QTest::newRow("network 6, version refused") << numbers[5] << false << QByteArray("3.9.9\r\n");
}

// The program connects to the gateway while the version text is still loading, so that the form
// can go out as soon as the version is accepted. The version text is held back for 800 ms, and the
// relay notes when the connection comes.
void tst_Send::gatewayConnectionOpensDuringVersionCheck()
{
    QFETCH(QString, digits);
    QFETCH(bool, tls);
    QFETCH(QByteArray, version);
    constexpr int VersionDelayMs = 800;
    if (tls) {
        QVERIFY(ServeTls(*m_home, QStringLiteral("server")));
        QVERIFY(ServeTls(*m_gateway, QStringLiteral("server")));
        // The url has to be read again after ServeTls, because its scheme has changed. The
        // gateway's address needs no such step here: gatewayBehind builds it from the tls flag.
        m_settings.homeSite = m_home->url();
    }
    Answer late = Text(version);
    late.delayMs = VersionDelayMs;
    m_home->setAnswer("/quillbox/version.txt", late);
    // In front of the gateway, to see each connection it is asked for.
    LatencyRelay relay(m_gateway->port(), 0);
    QVERIFY(relay.listen());
    // Has to follow the relay's listen(), which gives it its port, and come before openWindow,
    // which passes the settings on.
    gatewayBehind(relay, tls);

    QElapsedTimer clock;
    clock.start();
    // -1 means the version text was not asked for. The check after the send catches that, before
    // the times are compared.
    qint64 versionAsked = -1;
    QList<qint64> connections;
    connect(m_home, &LoopbackHttpServer::requestReceived, this,
            [&](const LoopbackHttpServer::Request& r) {
                if (r.path() == "/quillbox/version.txt")
                    versionAsked = clock.elapsed();
            });
    connect(&relay, &LatencyRelay::connectionAccepted, this,
            [&] { connections << clock.elapsed(); });
    openWindow();
    typeNumber(digits);
    setMessage(QStringLiteral("test"));
    QVERIFY(clickSendAndWait());

    QVERIFY(versionAsked >= 0);
    // One connection, opened long before the version text was on its way.
    QCOMPARE(connections.size(), 1);
    // Half the delay separates the two cases clearly. If the text is asked for at 50 ms, it comes
    // at about 850 ms; an early connection must be there before 450 ms, and one opened only after
    // the text would come much too late.
    QVERIFY2(connections.first() < versionAsked + VersionDelayMs / 2,
             qPrintable(QStringLiteral("connection at %1 ms, version asked at %2 ms")
                            .arg(connections.first())
                            .arg(versionAsked)));
    if (version.startsWith("4.0.0")) {
        QCOMPARE(m_boxes->boxes().size(), 0);
        QCOMPARE(m_gateway->requests().size(), 1);
        QCOMPARE(m_gateway->requests().first().method, QByteArray("POST"));
        // HTTP/1.1, with no offer to upgrade to HTTP/2 either.
        QCOMPARE(m_gateway->requests().first().version, QByteArray("HTTP/1.1"));
        QCOMPARE(m_gateway->requests().first().header("Upgrade"), QByteArray());
        QCOMPARE(counter(), QStringLiteral("Отправлено сообщений за сегодня: 1"));
    } else {
        // The refusal box is shown once the window is restored, so sendFinished may come before
        // it. The success branch expects no box and can check at once.
        QTRY_COMPARE(m_boxes->boxes().size(), 1);
        QVERIFY(m_boxes->boxes().first().text.startsWith(Refused));
        // The early connection carried nothing: a refused version leaves it unused.
        QCOMPARE(m_gateway->requests().size(), 0);
        QCOMPARE(counter(), QStringLiteral("Отправлено сообщений за сегодня: 0"));
    }
    verifyIdle();
}

// The first column names what the gateway does. A number is taken as a status to answer with; any
// other word needs a branch of its own in failures().
void tst_Send::failures_data()
{
    QTest::addColumn<QString>("gateway"); // what the gateway does
    QTest::addColumn<QString>("message");

    QTest::newRow("status 500") << "500" << ServerProblem;
    // Also a 2xx status, yet reported as a server problem: for the form, acceptance means exactly
    // 200.
    QTest::newRow("status 201") << "201" << ServerProblem;
    QTest::newRow("connection refused") << "refused" << UnknownError(UserErrors::Refused);
    QTest::newRow("unresolvable host") << "invalid" << NotConnected;
    QTest::newRow("never answers") << "silent" << UnknownError(UserErrors::Timeout);
    QTest::newRow("dropped connection") << "drop" << UnknownError(UserErrors::Dropped);
    // Never spoken to in HTTP/2: its answer to the HTTP/1.1 form is not HTTP/1.1.
    QTest::newRow("gateway that offers only HTTP/2")
        << "h2-only" << UnknownError(UserErrors::InvalidAnswer);
    QTest::newRow("redirects without end")
        << "redirect-loop" << UnknownError(UserErrors::TooManyRedirects);
}

// Each way a gateway can fail gives one warning with its own text, and the message is not counted.
// The stored count starts at 3, so that an unchanged counter differs both from one that went up to
// 4 and from one that was reset to 0.
void tst_Send::failures()
{
    QFETCH(QString, gateway);
    QFETCH(QString, message);
    BrokenHttp2Server broken;
    if (gateway == QLatin1String("h2-only")) {
        QVERIFY(broken.listenOnLoopback());
        m_settings.gatewayHosts.fill(broken.url());
    } else if (gateway == QLatin1String("redirect-loop")) {
        // The default answer serves every path, so the address the redirect leads to answers with
        // the same 302 again, until the program gives up following.
        Answer moved = Text("moved", 302);
        moved.headers << LoopbackHttpServer::Header("Location", "/sms/");
        m_gateway->setDefaultAnswer(moved);
    } else if (gateway == QLatin1String("refused")) {
        m_settings.gatewayHosts.fill(QStringLiteral("127.0.0.1:%1").arg(ClosedPort()));
    } else if (gateway == QLatin1String("invalid")) {
        // The .invalid domain is reserved and has no addresses, so the lookup fails on any
        // machine, with or without a network.
        m_settings.gatewayHosts.fill(QStringLiteral("gateway.quillbox.invalid"));
    } else if (gateway == QLatin1String("silent")) {
        Answer a;
        a.neverAnswer = true;
        m_gateway->setDefaultAnswer(a);
    } else if (gateway == QLatin1String("drop")) {
        Answer a;
        a.drop = true;
        m_gateway->setDefaultAnswer(a);
    } else {
        // toInt() turns "500" or "201" into the status. A word it cannot read would give 0.
        m_gateway->setDefaultAnswer(Text("error page", gateway.toInt()));
    }
    storeRecord(m_now.date(), QStringLiteral("03"));
    openWindow();
    // Only the third bound is shortened, the one for the gateway's silence, so that the row that
    // never answers ends after about 300 ms. It has to follow openWindow, which sets 3000.
    m_window->setNetworkTimeouts(3000, 3000, 300);
    QCOMPARE(counter(), QStringLiteral("Отправлено сообщений за сегодня: 3"));
    typeNumber(QStringLiteral("9271234567"));
    setMessage(QStringLiteral("test"));

    bool stillSendingUnderBox = false;
    m_boxes->onBox = [&](QMessageBox*) {
        // Read while the box is open, as afterwards the window is restored and the order could no
        // longer be seen.
        stillSendingUnderBox =
            child<PictureButton>("cmdSend")->text() == QStringLiteral("Отправка…");
    };
    QVERIFY(clickSendAndWait());
    if (gateway == QLatin1String("h2-only"))
        QVERIFY2(broken.received().startsWith("POST "), broken.received().left(40).constData());
    QCOMPARE(m_boxes->boxes().size(), 1);
    const ModalBoxRecord& box = m_boxes->boxes().first();
    QCOMPARE(box.title, Title);
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.buttons.size(), 1);
    QCOMPARE(box.text, message);
    QVERIFY2(stillSendingUnderBox, "the message comes first, then the window is restored");

    QCOMPARE(counter(), QStringLiteral("Отправлено сообщений за сегодня: 3"));
    QCOMPARE(storedRecord(), QStringLiteral("16122603"));
    verifyIdle();
}

// posts and gets count what the gateway received, which tells the redirects apart: after 302 and
// 303 the next page is fetched with GET, after 307 the form is posted a second time.
void tst_Send::overHttpsAndRedirects_data()
{
    QTest::addColumn<QString>("certificate"); // of home site and gateway; empty: plain http
    QTest::addColumn<int>("redirect");        // the gateway's answer to the form; 0: 200
    QTest::addColumn<QString>("message");     // empty: counted without a box
    QTest::addColumn<int>("posts");
    QTest::addColumn<int>("gets");
    QTest::addColumn<QByteArray>("raw"); // the gateway's answer as it is; empty: its usual one

    QTest::newRow("https") << "server" << 0 << QString() << 1 << 0 << QByteArray();
    QTest::newRow("302 to a page answering 200")
        << QString() << 302 << QString() << 1 << 1 << QByteArray();
    QTest::newRow("307 posts the form again")
        << QString() << 307 << QString() << 2 << 0 << QByteArray();
    QTest::newRow("https, 303 to a page answering 200")
        << "server" << 303 << QString() << 1 << 1 << QByteArray();
    // No request at all reaches the gateway: the handshake fails before the form is written, so
    // the number and message are not sent to a server that could not prove its name.
    QTest::newRow("untrusted gateway")
        << "self-signed" << 0
        << UnknownError(UserErrors::Tls,
                        QStringLiteral("сертификат сервера не является доверенным"))
        << 0 << 0 << QByteArray();
    QTest::newRow("gateway of another name")
        << "wrong-name" << 0
        << UnknownError(UserErrors::Tls,
                        QStringLiteral("сертификат сервера выдан для другого имени"))
        << 0 << 0 << QByteArray();
    // The two lengths contradict each other: Content-Length says 4, while the chunk is f, or 15
    // bytes, exactly the length of "<html>ok</html>". With the status at 200 the message still
    // counts as sent.
    QTest::newRow("chunked with a length as well")
        << QString() << 0 << QString() << 1 << 0
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "f\r\n<html>ok</html>\r\n0\r\n\r\n");
}

// Sends once with the record at 3. An accepted message brings the counter and the record to 4; one
// with an expected box leaves both at 3.
void tst_Send::overHttpsAndRedirects()
{
    QFETCH(QString, certificate);
    QFETCH(int, redirect);
    QFETCH(QString, message);
    QFETCH(int, posts);
    QFETCH(int, gets);
    QFETCH(QByteArray, raw);
    if (!certificate.isEmpty()) {
        // The home site stays trusted, so only the gateway's certificate decides.
        QVERIFY(ServeTls(*m_home, QStringLiteral("server")));
        QVERIFY(ServeTls(*m_gateway, certificate));
        m_settings.homeSite = m_home->url();
        m_settings.gatewayHosts.fill(m_gateway->url());
    }
    if (redirect) {
        Answer moved = Text("moved", redirect);
        moved.headers << LoopbackHttpServer::Header("Location", "/result");
        m_gateway->setDefaultAnswer(moved);
        // An answer set for a path comes before the default one, so the followed request ends here
        // with 200 and is not redirected again.
        m_gateway->setAnswer("/result", Text("<html>sent</html>"));
    }
    if (!raw.isEmpty()) {
        Answer a;
        a.raw = raw;
        m_gateway->setDefaultAnswer(a);
    }
    storeRecord(m_now.date(), QStringLiteral("03"));
    openWindow();
    typeNumber(QStringLiteral("9271234567"));
    setMessage(QStringLiteral("test"));
    QVERIFY(clickSendAndWait());

    if (message.isEmpty()) {
        QCOMPARE(m_boxes->boxes().size(), 0);
        QCOMPARE(counter(), QStringLiteral("Отправлено сообщений за сегодня: 4"));
        QCOMPARE(storedRecord(), QStringLiteral("16122604"));
    } else {
        QCOMPARE(m_boxes->boxes().size(), 1);
        QCOMPARE(m_boxes->boxes().first().text, message);
        QCOMPARE(counter(), QStringLiteral("Отправлено сообщений за сегодня: 3"));
        QCOMPARE(storedRecord(), QStringLiteral("16122603"));
    }
    int postsSeen = 0;
    int getsSeen = 0;
    for (const auto& r : m_gateway->requests()) {
        // The comparison adds 1 or 0. Both methods are counted on the gateway alone, so the
        // version text and usage page, which go to the home site, do not disturb the figures.
        postsSeen += r.method == "POST";
        getsSeen += r.method == "GET";
    }
    QCOMPARE(postsSeen, posts);
    QCOMPARE(getsSeen, gets);
    verifyIdle();
}

void tst_Send::versionRefused_data()
{
    QTest::addColumn<QString>("home");
    QTest::newRow("another version") << "3.9.9";
    // Only the first 100 bytes of the text are looked at. The row puts 100 spaces in front, so the
    // right version begins at byte 101 and is refused like a wrong one.
    QTest::newRow("4.0.0 after byte 100") << "after100";
    QTest::newRow("home site unreachable") << "refused";
    QTest::newRow("home site unresolvable") << "invalid";
}

// A wrong version and a home site that cannot be reached end alike: the same refusal box, no form
// sent and nothing counted.
void tst_Send::versionRefused()
{
    QFETCH(QString, home);
    if (home == QLatin1String("refused"))
        m_settings.homeSite = QStringLiteral("http://127.0.0.1:%1").arg(ClosedPort());
    else if (home == QLatin1String("invalid"))
        m_settings.homeSite = QStringLiteral("http://home.quillbox.invalid");
    else if (home == QLatin1String("after100"))
        m_home->setAnswer("/quillbox/version.txt", Text(QByteArray(100, ' ') + "4.0.0"));
    else
        m_home->setAnswer("/quillbox/version.txt", Text(home.toLatin1()));
    openWindow();
    typeNumber(QStringLiteral("9271234567"));
    setMessage(QStringLiteral("test"));
    // The order is the reverse of that in failures(): here the window is restored before the box
    // opens, so Send must already be labelled and enabled as usual while the box is on screen.
    bool restoredBeforeBox = false;
    m_boxes->onBox = [&](QMessageBox*) {
        restoredBeforeBox =
            child<PictureButton>("cmdSend")->text() == QStringLiteral("Отправить") &&
            child<PictureButton>("cmdSend")->isEnabled();
    };
    QVERIFY(clickSendAndWait());
    QTRY_COMPARE(m_boxes->boxes().size(), 1);
    QCOMPARE(m_boxes->boxes().first().title, Title);
    QCOMPARE(m_boxes->boxes().first().icon, QMessageBox::Warning);
    QCOMPARE(m_boxes->boxes().first().text,
             QStringLiteral("Извините, данная версия программы больше не поддерживается.\r\n"
                            "Вы можете скачать последнюю версию Quillbox с сайта\r\n") +
                 m_settings.downloadSite);
    QVERIFY(restoredBeforeBox);
    QCOMPARE(m_gateway->requests().size(), 0);
    // The usage page was asked for once, whenever its request reaches the server.
    if (home.at(0).isDigit() || home == QLatin1String("after100"))
        QTRY_COMPARE_WITH_TIMEOUT(m_home->requestsTo("/quillbox/hiddenpage.htm").size(), 1, 5000);
    QCOMPARE(counter(), QStringLiteral("Отправлено сообщений за сегодня: 0"));
    verifyIdle();
}

// Goes up to the limit and one press past it. From 9 the tenth message is sent and counted as
// usual; the limit shows only at the next press, which hides Send and moves About into its place.
void tst_Send::ninthThenTenthThenLimit()
{
    storeRecord(m_now.date(), QStringLiteral("09"));
    openWindow();
    QCOMPARE(counter(), QStringLiteral("Отправлено сообщений за сегодня: 9"));
    typeNumber(QStringLiteral("9271234567"));
    setMessage(QStringLiteral("ten"));
    QVERIFY(clickSendAndWait());
    QCOMPARE(counter(), QStringLiteral("Отправлено сообщений за сегодня: 10"));
    QCOMPARE(storedRecord(), QStringLiteral("16122610"));
    // This send's usage ping may reach the server after it; the refused press makes none.
    QTRY_COMPARE_WITH_TIMEOUT(m_home->requestsTo("/quillbox/hiddenpage.htm").size(), 1, 10000);
    auto* send = child<PictureButton>("cmdSend");
    QVERIFY(send->isVisible() && send->isEnabled()); // the tenth leaves Send usable

    // Taken before the press, while Send is still shown and laid out, as the place About has to
    // move to.
    const QPoint sendPos = send->pos();
    send->click(); // the eleventh press meets the limit
    QTRY_COMPARE(m_boxes->boxes().size(), 1);
    QCOMPARE(m_boxes->boxes().first().text, LimitReached);
    QCOMPARE(m_boxes->boxes().first().title, Title);
    QVERIFY(!send->isVisible());
    QCOMPARE(child<QWidget>("cmdAbout")->pos(), sendPos);
    QCOMPARE(counter(), QStringLiteral("Отправлено сообщений за сегодня: 10"));
    QCOMPARE(m_gateway->requests().size(), 1);
    QCOMPARE(m_home->requestsTo("/quillbox/hiddenpage.htm").size(), 1); // no ping when refused
}

// With 10 already stored for today, the window meets the limit as it loads: the box appears
// without a press and Send is gone from the start.
void tst_Send::limitAtStartup()
{
    storeRecord(m_now.date(), QStringLiteral("10"));
    bool windowShownUnderBox = false;
    // m_window is tested first because it is null until the constructor has returned. A box shown
    // any earlier would leave the flag false and fail the test.
    m_boxes->onBox = [&](QMessageBox*) { windowShownUnderBox = m_window && m_window->isVisible(); };
    openWindow();
    QTRY_COMPARE(m_boxes->boxes().size(), 1);
    QCOMPARE(m_boxes->boxes().first().text, LimitReached);
    QVERIFY(windowShownUnderBox);
    QVERIFY(!child<QWidget>("cmdSend")->isVisible());
    QCOMPARE(child<QWidget>("cmdAbout")->pos(), QPoint(234, 6));
    QCOMPARE(counter(), QStringLiteral("Отправлено сообщений за сегодня: 10"));
    // A served number later does not bring the button back.
    typeNumber(QStringLiteral("9271234567"));
    QVERIFY(!child<QWidget>("cmdSend")->isVisible());
}

// Each row stores 10 for a day that is not today. -365 gives 16 December 2025, where day and month
// match and only the year in the record, 25 against 26, tells it from today. The row with 3 is 19
// December, so a later date does not count as today either.
void tst_Send::yesterdaysLimitAndFutureDate_data()
{
    QTest::addColumn<int>("daysFromToday");
    QTest::newRow("yesterday's 10") << -1;
    QTest::newRow("a year ago, same day") << -365;
    QTest::newRow("a future date") << 3;
}

// A full count of another day neither blocks the start nor adds to today's: the counter shows 0,
// and the first send replaces the record with 161226 and 01.
void tst_Send::yesterdaysLimitAndFutureDate()
{
    QFETCH(int, daysFromToday);
    storeRecord(m_now.date().addDays(daysFromToday), QStringLiteral("10"));
    openWindow();
    QCOMPARE(m_boxes->boxes().size(), 0);
    QCOMPARE(counter(), QStringLiteral("Отправлено сообщений за сегодня: 0"));
    typeNumber(QStringLiteral("9271234567"));
    QVERIFY(clickSendAndWait());
    QCOMPARE(counter(), QStringLiteral("Отправлено сообщений за сегодня: 1"));
    QCOMPARE(storedRecord(), QStringLiteral("16122601"));
}

// The window is opened ten seconds before the New Year with 5 messages counted, and sends five
// seconds after it. The count starts again at 1 instead of going on to 6, and the record becomes
// 010127 with 01.
void tst_Send::dateChangesWhileRunning()
{
    m_now = QDateTime(QDate(2026, 12, 31), QTime(23, 59, 50));
    storeRecord(m_now.date(), QStringLiteral("05"));
    openWindow();
    QCOMPARE(counter(), QStringLiteral("Отправлено сообщений за сегодня: 5"));
    typeNumber(QStringLiteral("9170000001"));
    // Moved only after the window has loaded and the number is typed, so the send itself has to
    // read the clock again instead of keeping the date found at the start.
    m_now = QDateTime(QDate(2027, 1, 1), QTime(0, 0, 5));
    QVERIFY(clickSendAndWait());
    QCOMPARE(counter(), QStringLiteral("Отправлено сообщений за сегодня: 1"));
    QCOMPARE(storedRecord(), QStringLiteral("01012701"));
    // The form's day is again one after the clock's: 1 January gives Day=2.
    QVERIFY(m_gateway->requests().first().body.endsWith("&Day=2&Mon=1&Year=2027&Lang=2"));
}

// Switches one fault on or off, and each branch undoes exactly what it did. The current record
// must be stored beforehand, since FolderInItsPlace deletes the file and the others refuse new
// writes.
void tst_Send::setStoreFault(StoreFault fault, bool on)
{
    const QString file = SettingsStore().fileName();
    const QString folder = QFileInfo(file).absolutePath();
    switch (fault) {
    case StoreFault::FolderInItsPlace:
        if (on) {
            // The file has to go before a folder can take its name. The folder gets one of its own
            // inside, so it is not empty and a plain removal of an empty folder would not clear
            // the way.
            QFile::remove(file);
            QVERIFY(QDir().mkpath(file + QStringLiteral("/blocked")));
        } else {
            QVERIFY(QDir(file).removeRecursively());
        }
        break;
    case StoreFault::FileSizeLimit:
        if (on) {
            // A limit of 16 bytes is too small for the settings file, so writing it fails as on a
            // full disk, which is the error number the row expects.
            m_sizeLimit = std::make_unique<FileSizeLimit>(16);
            QVERIFY(m_sizeLimit->isActive());
        } else {
            m_sizeLimit.reset();
        }
        break;
    case StoreFault::Immutable:
        // The order matters for the way back: the folder is let go first.
        if (on) {
            QVERIFY(SetImmutable(file, true));
            QVERIFY(SetImmutable(folder, true));
        } else {
            QVERIFY(SetImmutable(folder, false));
            QVERIFY(SetImmutable(file, false));
        }
        break;
    }
}

// refusedSends is how many messages go out while the store refuses, and number is the error each
// warning has to name. The last row starts at 7 and sends 3, which makes 10 and takes the test
// through its check of the daily limit.
void tst_Send::storeRefusingWrites_data()
{
    QTest::addColumn<StoreFault>("fault");
    QTest::addColumn<QString>("startCount"); // empty: a first start
    QTest::addColumn<int>("refusedSends");
    QTest::addColumn<bool>("storeBack"); // the store takes writes again afterwards
    QTest::addColumn<qint32>("number");

    QTest::newRow("folder in the file's place from the start, then gone")
        << StoreFault::FolderInItsPlace << QString() << 2 << true << ErrorNumber::AccessDenied;
    QTest::newRow("immutable file and folder after start, then writable")
        << StoreFault::Immutable << QString() << 3 << true << ErrorNumber::AccessDenied;
    QTest::newRow("file size limit after start, up to the day's limit")
        << StoreFault::FileSizeLimit << QStringLiteral("07") << 3 << false << ErrorNumber::DiskFull;
}

// A message that was sent is counted in memory even when it cannot be stored. The test sends
// against a refusing store, checks the warning and the counter each time, and then either meets
// the limit or gives the store back and looks for the true count in it.
void tst_Send::storeRefusingWrites()
{
    QFETCH(StoreFault, fault);
    QFETCH(QString, startCount);
    QFETCH(int, refusedSends);
    QFETCH(bool, storeBack);
    QFETCH(qint32, number);
    const bool fromStart = fault == StoreFault::FolderInItsPlace;

    // Comes before the fault, while the store still takes the record.
    if (!startCount.isEmpty())
        storeRecord(m_now.date(), startCount);
    if (fromStart)
        setStoreFault(fault, true);
    openWindow();
    if (fromStart) {
        // The window writes its settings as it loads, so a fault that is there from the start
        // gives a warning of its own. It is cleared, so that the loop below counts only the boxes
        // of the sends.
        QTRY_COMPARE(m_boxes->boxes().size(), 1);
        QVERIFY2(m_boxes->boxes().first().text.startsWith(
                     QStringLiteral("Не удалось сохранить настройки программы")),
                 qPrintable(m_boxes->boxes().first().text));
        m_boxes->clear();
    } else {
        // Setting the flag needs a privilege and a file system that knows it. This trial call
        // finds that out and skips the row; where it works, setStoreFault sets the same flag once
        // more without harm.
        if (fault == StoreFault::Immutable && !SetImmutable(SettingsStore().fileName(), true))
            QSKIP("the immutable attribute cannot be set here");
        setStoreFault(fault, true);
    }
    // An empty startCount reads as 0, the count of a first start.
    int count = startCount.toInt();
    QCOMPARE(counter(), CounterCaption(count));
    typeNumber(QStringLiteral("9271234567"));
    setMessage(QStringLiteral("test"));

    // Each message goes out, is counted in this run, and the user learns it was sent.
    for (int send = 1; send <= refusedSends; ++send) {
        QVERIFY(clickSendAndWait());
        ++count;
        QCOMPARE(m_gateway->requests().size(), send);
        QCOMPARE(m_boxes->boxes().size(), 1); // the start-up warning is not repeated
        const ModalBoxRecord& box = m_boxes->boxes().first();
        QCOMPARE(box.title, Title);
        QCOMPARE(box.icon, QMessageBox::Warning);
        QCOMPARE(box.buttons.size(), 1);
        QVERIFY2(box.text.startsWith(NotCounted + QString::number(number) + QStringLiteral(" (")),
                 qPrintable(box.text));
        QVERIFY(box.text.endsWith(u')'));
        QCOMPARE(counter(), CounterCaption(count));
        verifyIdle();
        // Emptied each time, so that the next send must bring exactly one box of its own.
        m_boxes->clear();
    }

    // Reached only by the row that starts at 7, since 7 + 3 = 10. The store holds no such count,
    // so the refusal shows that the limit is checked against the count in memory.
    if (count >= DayRecord::DailyLimit) {
        // The limit holds in memory: the next press is refused as usual.
        auto* send = child<PictureButton>("cmdSend");
        send->click();
        QTRY_COMPARE(m_boxes->boxes().size(), 1);
        QCOMPARE(m_boxes->boxes().first().text, LimitReached);
        QVERIFY(!send->isVisible());
        QCOMPARE(counter(), CounterCaption(10));
        QCOMPARE(m_gateway->requests().size(), refusedSends);
    }
    if (storeBack) {
        // The first write the store takes holds the true count.
        setStoreFault(fault, false);
        QVERIFY(clickSendAndWait());
        QCOMPARE(m_boxes->boxes().size(), 0);
        QCOMPARE(counter(), CounterCaption(count + 1));
        QCOMPARE(storedRecord(),
                 QStringLiteral("161226%1").arg(count + 1, 2, 10, QLatin1Char('0')));
    }
}

// A close can meet either half of a send: slowVersion holds back the version text, otherwise the
// gateway is slow. counted is what the counter shows at the end, so the row whose store refuses
// has 1 although nothing new is stored.
void tst_Send::closeDuringSend_data()
{
    QTest::addColumn<bool>("slowVersion"); // else a slow gateway
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("storeRefuses");
    QTest::addColumn<CloseBy>("closeBy");
    QTest::addColumn<QString>("box"); // how the send's last message begins; empty: none
    QTest::addColumn<int>("counted");

    QTest::newRow("accepted, closed") << false << 200 << false << CloseBy::Close << QString() << 1;
    QTest::newRow("accepted, closed twice")
        << false << 200 << false << CloseBy::CloseTwice << QString() << 1;
    QTest::newRow("accepted, session ends")
        << false << 200 << false << CloseBy::SessionEnd << QString() << 1;
    QTest::newRow("server error, closed")
        << false << 500 << false << CloseBy::Close << ServerProblem << 0;
    QTest::newRow("accepted but not stored, closed")
        << false << 200 << true << CloseBy::Close << NotCounted << 1;
    QTest::newRow("version refused, closed")
        << true << 200 << false << CloseBy::Close << Refused << 0;
    QTest::newRow("version refused, closed twice")
        << true << 200 << false << CloseBy::CloseTwice << Refused << 0;
    QTest::newRow("version refused, session ends")
        << true << 200 << false << CloseBy::SessionEnd << Refused << 0;
}

// A close during a send is put off until the send is over and its last message has been shown;
// then the window fades out by itself. The test closes the window when the slow server gets its
// request and looks at the window right then, 300 ms later, under the box and after the send.
void tst_Send::closeDuringSend()
{
    QFETCH(bool, slowVersion);
    QFETCH(int, status);
    QFETCH(bool, storeRefuses);
    QFETCH(CloseBy, closeBy);
    QFETCH(QString, box);
    QFETCH(int, counted);

    // With slowVersion the late text is a wrong version, so the send ends in a refusal, and the
    // row's status is not used.
    Answer slow = slowVersion ? Text("3.9.9\r\n") : Text("ok", status);
    slow.delayMs = 600;
    LoopbackHttpServer* slowServer = slowVersion ? m_home : m_gateway;
    // An empty path means that any request of the slow server will do. The home site needs its
    // path, because it also serves the usage page, whose request may come first.
    const QByteArray slowPath = slowVersion ? "/quillbox/version.txt" : "";
    if (slowVersion)
        m_home->setAnswer(slowPath, slow);
    else
        m_gateway->setDefaultAnswer(slow);

    openWindow();
    WindowFade* fade = m_window->fade();
    // The fade-in must be over, or the window would not yet be at the full 255 that opaqueAndStill
    // asks for.
    QTRY_VERIFY(!fade->tmrLoad->isActive());
    // Set only after the window has loaded, so that its own first write goes through and the only
    // warning is that of the send.
    if (storeRefuses)
        setStoreFault(StoreFault::FileSizeLimit, true);
    typeNumber(QStringLiteral("9271234567"));

    auto opaqueAndStill = [this, fade] {
        return m_window->isVisible() && Module1::WindowAlpha(m_window) == 255 &&
               !fade->tmrUnload->isActive();
    };
    bool closeWaited = false;
    bool stillOpaqueLater = false;
    connect(slowServer, &LoopbackHttpServer::requestReceived, m_window,
            [&](const LoopbackHttpServer::Request& r) {
                if (!slowPath.isEmpty() && r.path() != slowPath)
                    return;
                // The end of a session reaches the program through WindowFade and not through the
                // window's close(), so there is no return value to check; closePending tells that
                // the request was noted.
                if (closeBy == CloseBy::SessionEnd) {
                    WindowFade::EndSession();
                } else {
                    // close() gives false because the window turns the event down for now.
                    QVERIFY(!m_window->close());
                    if (closeBy == CloseBy::CloseTwice)
                        QTimer::singleShot(200, m_window, [this] { m_window->close(); });
                }
                closeWaited = opaqueAndStill() && fade->closePending();
                // The times lie inside the server's 600 ms: the second close comes at 200 and this
                // look at 300, while the send is still waiting.
                QTimer::singleShot(300, m_window, [&] { stillOpaqueLater = opaqueAndStill(); });
            });
    bool boxOverWindow = false;
    m_boxes->onBox = [&](QMessageBox* shown) {
        boxOverWindow = opaqueAndStill() && shown->parentWidget() == m_window;
    };

    QVERIFY(clickSendAndWait());
    QVERIFY2(closeWaited, "the close waits, the window stays as it was");
    QVERIFY2(stillOpaqueLater, "no fade while the send runs");
    if (box.isEmpty()) {
        QCOMPARE(m_boxes->boxes().size(), 0);
    } else {
        QCOMPARE(m_boxes->boxes().size(), 1);
        QVERIFY2(m_boxes->boxes().first().text.startsWith(box),
                 qPrintable(m_boxes->boxes().first().text));
        QVERIFY2(boxOverWindow, "the last message shows over the opaque window");
    }
    // Counted before the window goes; then it fades out and closes.
    QCOMPARE(counter(), CounterCaption(counted));
    // The record is read only where the store took it. 161226 with the two-digit count is
    // expected: 01 after an accepted message, 00 after a refusal or an error.
    if (!storeRefuses)
        QCOMPARE(storedRecord(), QStringLiteral("161226%1").arg(counted, 2, 10, QLatin1Char('0')));
    // At the end of the send the window is still there, but its fade-out is running and the close
    // is no longer pending. Both have to hold together: a cleared request without a fade would
    // leave the window open.
    QVERIFY(m_window->isVisible());
    QVERIFY(fade->tmrUnload->isActive());
    QVERIFY(!fade->closePending());
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->isVisible(), 5000);
    QCOMPARE(Module1::WindowAlpha(m_window), 0);
    QCOMPARE(m_gateway->requests().size(), slowVersion ? 0 : 1);
}

// The other order: the close comes first and the send starts while the window is already fading.
// The send must bring it back to full opacity, finish and count, and only then let the close go
// on.
void tst_Send::sendDuringFadeOut()
{
    Answer slow = Text("ok");
    slow.delayMs = 500;
    m_gateway->setDefaultAnswer(slow);
    openWindow();
    WindowFade* fade = m_window->fade();
    QTRY_VERIFY(!fade->tmrLoad->isActive());
    typeNumber(QStringLiteral("9271234567"));

    QVERIFY(!m_window->close());
    // Below 200 of 255 the fade is plainly under way, so the later check for 255 shows that the
    // window was brought back and not just that it had not begun to fade.
    QTRY_VERIFY(Module1::WindowAlpha(m_window) < 200);
    bool opaqueDuringSend = false;
    connect(m_gateway, &LoopbackHttpServer::requestReceived, m_window, [&] {
        opaqueDuringSend = Module1::WindowAlpha(m_window) == 255 && !fade->tmrUnload->isActive();
    });
    // The send takes the window back until it is done; then the close goes on.
    QVERIFY(clickSendAndWait());
    QVERIFY(opaqueDuringSend);
    QCOMPARE(storedRecord(), QStringLiteral("16122601"));
    QVERIFY(m_window->isVisible());
    QVERIFY(fade->tmrUnload->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->isVisible(), 5000);
}

// One row for each kind of request the program makes. names must match in full, while values lists
// only those headers whose content is pinned: host and content-length are checked by name alone.
void tst_Send::headersTheServersSee_data()
{
    QTest::addColumn<QString>("server"); // "gateway", "version text" or "usage page"
    // Every header name the server receives, lower case, sorted; then the values that are ours.
    QTest::addColumn<QByteArrayList>("names");
    QTest::addColumn<QByteArrayList>("values"); // "name: value"

    // The request as the program writes it: no compression asked for, nothing of a stack's
    // own. A header that starts being added by itself shows up here.
    QTest::newRow("gateway")
        << "gateway" << QByteArrayList{"content-length", "content-type", "host", "user-agent"}
        << QByteArrayList{"content-type: application/x-www-form-urlencoded",
                          "user-agent: Mozilla/4.0 (compatible; Quillbox 4.0)"};
    QTest::newRow("version text") << "version text"
                                  << QByteArrayList{"cache-control", "host", "pragma", "user-agent"}
                                  << QByteArrayList{"cache-control: no-cache", "pragma: no-cache",
                                                    "user-agent: API-Guide test program"};
    QTest::newRow("usage page") << "usage page"
                                << QByteArrayList{"cache-control", "host", "pragma", "user-agent"}
                                << QByteArrayList{"cache-control: no-cache", "pragma: no-cache",
                                                  "user-agent: Mozilla/5.0"};
}

void tst_Send::headersTheServersSee()
{
    QFETCH(QString, server);
    QFETCH(QByteArrayList, names);
    QFETCH(QByteArrayList, values);
    openWindow();
    typeNumber(QStringLiteral("9271234567"));
    setMessage(QStringLiteral("test"));
    QVERIFY(clickSendAndWait());
    QCOMPARE(counter(), QStringLiteral("Отправлено сообщений за сегодня: 1"));
    // The usage page may be asked for after the send has finished. Waiting for it here keeps
    // constFirst() below from being called on an empty list.
    QTRY_COMPARE_WITH_TIMEOUT(m_home->requestsTo("/quillbox/hiddenpage.htm").size(), 1, 5000);

    const LoopbackHttpServer::Request request =
        server == u"gateway"        ? m_gateway->requests().constFirst()
        : server == u"version text" ? m_home->requestsTo("/quillbox/version.txt").constFirst()
                                    : m_home->requestsTo("/quillbox/hiddenpage.htm").constFirst();
    QByteArrayList seen;
    for (const auto& header : request.headers)
        seen.append(header.first.toLower());
    // The rows list their names in alphabetical order, so the order in which the program writes
    // its headers does not matter, only which ones there are. One that appears twice would also
    // fail.
    std::sort(seen.begin(), seen.end());
    QCOMPARE(seen, names);
    for (const QByteArray& pinned : values) {
        const QByteArray name = pinned.left(pinned.indexOf(':'));
        QCOMPARE(name + ": " + request.header(name), pinned);
    }
}

void tst_Send::largePageAfterGivenUpVersionText_data()
{
    QTest::addColumn<int>("pageBytes");
    QTest::newRow("300 KiB page") << 300 * 1024;
    QTest::newRow("2 MiB page") << 2 * 1024 * 1024;
}

// Repeats the send 40 times in one window, because a remnant of one exchange would disturb the
// next only now and then, depending on timing.
void tst_Send::largePageAfterGivenUpVersionText()
{
    QFETCH(int, pageBytes);
    // The version text names the version, then goes on without end: it is given up once it
    // has. The gateway's large page is cut after its status. Neither may touch the next send.
    Answer endless = Text("4.0.0\r\n");
    endless.misbehaviour = LoopbackHttpServer::Misbehaviour::Endless;
    // Bounds the endless text on the server's side too, at 20 s, should the program not leave the
    // connection.
    endless.limits.maxMs = 20000;
    m_home->setAnswer("/quillbox/version.txt", endless);
    m_gateway->setDefaultAnswer(Text(QByteArray(pageBytes, 'x')));
    openWindow();
    typeNumber(QStringLiteral("9271234567"));
    setMessage(QStringLiteral("test"));
    for (int send = 1; send <= 40; ++send) {
        // Each send the first of its day.
        m_now = m_now.addDays(1);
        QVERIFY(clickSendAndWait());
        if (!m_boxes->boxes().isEmpty())
            QFAIL(qPrintable(
                QStringLiteral("send %1: %2").arg(send).arg(m_boxes->boxes().first().text)));
        QCOMPARE(counter(), QStringLiteral("Отправлено сообщений за сегодня: 1"));
        // One form per send: a repeated one would put the gateway's total ahead of the loop.
        QCOMPARE(m_gateway->requests().size(), send);
    }
}

void tst_Send::formGoesOnceWhenItsConnectionCloses_data()
{
    QTest::addColumn<bool>("tls");
    // When the gateway closes the connection opened early for the form: while the version text
    // loads, or just as it comes, so that the close may not yet have been seen.
    QTest::addColumn<int>("versionDelayMs");
    QTest::newRow("http, while the version text loads") << false << 300;
    QTest::newRow("http, as the version text comes") << false << 0;
    QTest::newRow("https, while the version text loads") << true << 300;
    QTest::newRow("https, as the version text comes") << true << 0;
}

// The connection opened early for the form is closed by the gateway before the form is written.
// The form must then go out on a new connection, once only, since a repeat could send the message
// twice.
void tst_Send::formGoesOnceWhenItsConnectionCloses()
{
    QFETCH(bool, tls);
    QFETCH(int, versionDelayMs);
    if (tls) {
        QVERIFY(ServeTls(*m_home, QStringLiteral("server")));
        QVERIFY(ServeTls(*m_gateway, QStringLiteral("server")));
        m_settings.homeSite = m_home->url();
    }
    Answer version = Text("4.0.0\r\n");
    version.delayMs = versionDelayMs;
    m_home->setAnswer("/quillbox/version.txt", version);
    if (tls)
        m_settings.gatewayHosts.fill(m_gateway->url());
    // Each connection the gateway is asked for, seen where it listens: a relay in front would
    // pass its close on late.
    int connections = 0;
    // The gateway's listening socket is found among its child objects and watched directly.
    // Connected before openWindow, so that the early connection is counted too.
    connect(m_gateway->findChild<QTcpServer*>(), &QTcpServer::newConnection, this,
            [&] { ++connections; });
    // The gateway closes every connection it holds once the version text is asked for, at
    // once, so that its end is on its way before the version text.
    connect(m_home, &LoopbackHttpServer::requestReceived, this,
            [this](const LoopbackHttpServer::Request& r) {
                if (r.path() != "/quillbox/version.txt")
                    return;
                // abort() drops each connection at once, without waiting for unsent data. The form
                // has not been sent yet, so no request is lost with it.
                for (QTcpSocket* socket : m_gateway->findChildren<QTcpSocket*>())
                    socket->abort();
            });
    openWindow();
    typeNumber(QStringLiteral("9271234567"));
    setMessage(QStringLiteral("test"));
    QVERIFY(clickSendAndWait());

    if (!m_boxes->boxes().isEmpty())
        QFAIL(qPrintable(m_boxes->boxes().first().text));
    QCOMPARE(counter(), QStringLiteral("Отправлено сообщений за сегодня: 1"));
    // Posted once, on a connection of its own: the early one, closed, and the form's.
    QCOMPARE(m_gateway->requests().size(), 1);
    QCOMPARE(connections, 2);
}

// connections is how many the gateway is expected to see over two sends: one when the first can be
// used again, two when it cannot.
void tst_Send::gatewayConnectionsOverTwoSends_data()
{
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<int>("connections");

    // The page read to its end, the connection stays open for the next form.
    QTest::newRow("keep-alive") << Text("<html>ok</html>") << 1;
    // The gateway says it closes, but is slow to: it would never answer on that connection.
    Answer closing;
    // The length of 15 matches the body exactly, so the answer is complete without waiting for the
    // connection to end. What remains is the header, which says that the connection must not be
    // used for the next form.
    closing.raw =
        "HTTP/1.1 200 OK\r\nContent-Length: 15\r\nConnection: close\r\n\r\n<html>ok</html>";
    closing.neverAnswer = true;
    QTest::newRow("Connection: close with a length") << closing << 2;
}

// Sends two messages from one window without changing the number. Both must arrive whole and in
// order, whatever becomes of the connection between them.
void tst_Send::gatewayConnectionsOverTwoSends()
{
    QFETCH(Answer, answer);
    QFETCH(int, connections);
    m_gateway->setDefaultAnswer(answer);
    // Starts counting before the window exists, so that the connection opened early for the first
    // form is included.
    ServerConnections seen(*m_gateway);
    openWindow();
    typeNumber(QStringLiteral("9271234567"));
    setMessage(QStringLiteral("one"));
    QVERIFY(clickSendAndWait());
    setMessage(QStringLiteral("two"));
    QVERIFY(clickSendAndWait());

    if (!m_boxes->boxes().isEmpty())
        QFAIL(qPrintable(m_boxes->boxes().first().text));
    QCOMPARE(counter(), QStringLiteral("Отправлено сообщений за сегодня: 2"));
    const QList<LoopbackHttpServer::Request> forms = m_gateway->requests();
    QCOMPARE(forms.size(), 2);
    QCOMPARE(forms[0].body,
             QByteArray("flash=0&value=1&Addr=79271234567&smbody=one&Ok.x=6&Ok.y=9"));
    QCOMPARE(forms[1].body,
             QByteArray("flash=0&value=1&Addr=79271234567&smbody=two&Ok.x=6&Ok.y=9"));
    QCOMPARE(seen.opened(), connections);
}

void tst_Send::slowUsagePageLoadsToItsEnd_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QString>("box"); // the start of the one box, empty for none
    QTest::addColumn<QString>("counter");

    QTest::newRow("past the form's answer") << QByteArray("4.0.0\r\n") << QString()
                                            << QStringLiteral("Отправлено сообщений за сегодня: 1");
    QTest::newRow("past the refusal box") << QByteArray("3.9.9\r\n") << Refused
                                          << QStringLiteral("Отправлено сообщений за сегодня: 0");
}

// The usage page takes 1.5 s to begin, while the send is decided much sooner. The window must be
// idle again without it, and the page must still be read to its end, asked for once and not a
// second time.
void tst_Send::slowUsagePageLoadsToItsEnd()
{
    QFETCH(QByteArray, version);
    QFETCH(QString, box);
    QFETCH(QString, counter);
    // Far larger than the version text: what the site has written shows that the page went.
    const QByteArray page(256 * 1024, 'p');
    Answer slow = Text(page);
    slow.delayMs = 1500;
    m_home->setAnswer("/quillbox/hiddenpage.htm", slow);
    m_home->setAnswer("/quillbox/version.txt", Text(version));
    ServerConnections seen(*m_home);
    openWindow();
    // 10 s of silence allowed, well above the page's delay of 1.5 s, so that no time-out of the
    // program cuts the page off.
    m_window->setNetworkTimeouts(3000, 3000, 10000, 30000);
    typeNumber(QStringLiteral("9271234567"));
    setMessage(QStringLiteral("test"));
    QVERIFY(clickSendAndWait());

    // The row's value of the same name hides the member function, hence this->.
    QCOMPARE(this->counter(), counter);
    QCOMPARE(m_boxes->boxes().size(), box.isEmpty() ? 0 : 1);
    if (!box.isEmpty())
        QVERIFY(m_boxes->boxes().first().text.startsWith(box));
    verifyIdle();
    QCOMPARE(m_home->requestsTo("/quillbox/hiddenpage.htm").size(), 1);
    // The page comes after all that, on the connection it was asked on, and is read whole.
    QTRY_VERIFY_WITH_TIMEOUT(seen.written() >= page.size(), 10000);
    // The page's object has to go as well once it is read, or each send would leave one behind.
    QTRY_COMPARE_WITH_TIMEOUT(VersionGate::UsagePagesAlive(), 0, 10000);
    QCOMPARE(m_home->requestsTo("/quillbox/hiddenpage.htm").size(), 1);
}

namespace {
// A usage page whose head does not come while the test runs: its connection stays open until
// Quillbox closes it, and the server counts it among its misbehaving ones.
Answer LoadingPage()
{
    // An ordinary page whose head is sent a byte at a time, with 120 s between bytes: longer than
    // the 60 s bounds its users set, so the head does not complete during a test.
    Answer page = Text("<html></html>");
    page.misbehaviour = LoopbackHttpServer::Misbehaviour::TrickleHead;
    page.limits.trickleMs = 120000;
    return page;
}
} // namespace

// At most one usage page loads at a time. The first send leaves its page hanging, and the second
// must drop it and ask for a new one, without either affecting the count.
void tst_Send::newSendReplacesLoadingPage()
{
    m_home->setAnswer("/quillbox/hiddenpage.htm", LoadingPage());
    openWindow();
    // Bounds of 60 s are far beyond the test's own waits, so a first page that disappears was
    // dropped because of the new send and not by a time-out.
    m_window->setNetworkTimeouts(3000, 3000, 60000, 60000);
    typeNumber(QStringLiteral("9271234567"));
    setMessage(QStringLiteral("test"));
    QVERIFY(clickSendAndWait());
    QTRY_COMPARE_WITH_TIMEOUT(m_home->requestsTo("/quillbox/hiddenpage.htm").size(), 1, 5000);
    QCOMPARE(m_home->misbehavingConnections(), 1);

    QVERIFY(clickSendAndWait());
    QTRY_COMPARE_WITH_TIMEOUT(m_home->requestsTo("/quillbox/hiddenpage.htm").size(), 2, 5000);
    // The first page's connection is gone; the second page loads on.
    QTRY_COMPARE_WITH_TIMEOUT(m_home->misbehavingConnections(), 1, 5000);
    // The server's single connection could also be the old page with the new one gone; together
    // with the two requests above, one live page in the program shows that the old one was
    // replaced.
    QCOMPARE(VersionGate::UsagePagesAlive(), 1);
    QCOMPARE(counter(), QStringLiteral("Отправлено сообщений за сегодня: 2"));
}

void tst_Send::closingTheWindowEndsThePage_data()
{
    QTest::addColumn<bool>("destroyed"); // or closed, as the user closes it

    QTest::newRow("closed") << false;
    QTest::newRow("destroyed") << true;
}

// A page still loading must not outlive its window, whether the window is closed and fades out or
// is deleted outright. Both ends are checked: the server's connection and the program's own count
// of pages.
void tst_Send::closingTheWindowEndsThePage()
{
    QFETCH(bool, destroyed);
    m_home->setAnswer("/quillbox/hiddenpage.htm", LoadingPage());
    openWindow();
    m_window->setNetworkTimeouts(3000, 3000, 60000, 60000);
    typeNumber(QStringLiteral("9271234567"));
    setMessage(QStringLiteral("test"));
    QVERIFY(clickSendAndWait());
    QTRY_COMPARE_WITH_TIMEOUT(m_home->misbehavingConnections(), 1, 5000);

    if (destroyed) {
        delete m_window;
        // cleanup deletes m_window again, which is harmless only because it is null here.
        m_window = nullptr;
    } else {
        m_window->close();
        QTRY_VERIFY_WITH_TIMEOUT(!m_window->isVisible(), 5000);
    }
    // Long before the page's own bound: the server sees its connection go.
    QTRY_COMPARE_WITH_TIMEOUT(m_home->misbehavingConnections(), 0, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(VersionGate::UsagePagesAlive(), 0, 5000);
}

void tst_Send::usagePageBehindRedirect_data()
{
    QTest::addColumn<bool>("tls"); // where the page has moved

    QTest::newRow("http to http") << false;
    QTest::newRow("http to https") << true;
}

// The usage page has moved to another server, so following it needs a second connection, in one
// row with a change from http to https. The redirect comes only after the send is over, and each
// page must still arrive.
void tst_Send::usagePageBehindRedirect()
{
    QFETCH(bool, tls);
    LoopbackHttpServer site;
    if (tls)
        QVERIFY(ServeTls(site, QStringLiteral("server")));
    QVERIFY(site.listen());
    site.setDefaultAnswer(Text("<html></html>"));
    // The home site is a moment slow with its redirect, as a distant one is: the form is
    // answered before the page's new address is asked for.
    Answer moved = Text("moved", 302);
    // A full address with scheme and port, as the new page is on a server of its own. The url is
    // read after ServeTls and listen(), which settle both parts.
    moved.headers = {{"Location", site.url().toLatin1() + "/usage/page.htm"}};
    moved.delayMs = 300;
    m_home->setAnswer("/quillbox/hiddenpage.htm", moved);
    openWindow();
    typeNumber(QStringLiteral("9271234567"));
    setMessage(QStringLiteral("test"));
    for (int send = 1; send <= 20; ++send) {
        // Each send the first of its day.
        m_now = m_now.addDays(1);
        QVERIFY(clickSendAndWait());
        if (!m_boxes->boxes().isEmpty())
            QFAIL(qPrintable(
                QStringLiteral("send %1: %2").arg(send).arg(m_boxes->boxes().first().text)));
        QCOMPARE(counter(), QStringLiteral("Отправлено сообщений за сегодня: 1"));
        // Waited for inside the loop, because the next send would drop a page that is still
        // loading. The total must equal the number of sends: one page each, neither lost nor
        // fetched twice.
        QTRY_COMPARE_WITH_TIMEOUT(site.requestsTo("/usage/page.htm").size(), send, 10000);
    }
    // The old address was asked once for each of the 20 sends, so a redirect already followed is
    // not remembered in place of asking again.
    QCOMPARE(m_home->requestsTo("/quillbox/hiddenpage.htm").size(), 20);
}

// Supplies main() with an application object and runs each slot with its rows. The class is
// defined in a .cpp file, so its generated moc code has to be included below it.
QTEST_MAIN(tst_Send)
#include "tst_Send.moc"
