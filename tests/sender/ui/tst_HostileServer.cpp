// Servers that misbehave on purpose, against the real main window: bodies that never end,
// heads and bodies trickled a byte at a time, an informational answer before the final one.
// Whatever they do, a send ends within its time bound, with the outcome its final status or
// its version text decides, and the program's memory stays flat during it and after it.
#include "ChildProgram.h"
#include "Http2FloodServer.h"
#include "LoopbackHttpServer.h"
#include "QuietOffscreen.h"
#include "SendDriver.h"
#include "TestCa.h"
#include "net/HttpRequest.h"
#include "ui/WindowFade.h"
#include "ui/frmMain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <tuple>
#include <unistd.h>

using Answer = LoopbackHttpServer::Answer;
using Misbehaviour = LoopbackHttpServer::Misbehaviour;

Q_DECLARE_METATYPE(Misbehaviour)

#if defined(__SANITIZE_ADDRESS__)
// The test measures this process's memory: freed blocks that AddressSanitizer holds back for
// its checks (256 MiB by default) would count as growth, so it holds back only a little. Set
// here rather than by ctest, so that the figures are the same however the test is started;
// ASAN_OPTIONS still overrides it.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=1:thread_local_quarantine_size_kb=64";
}
#endif

namespace {

const QString Counted = QStringLiteral("Отправлено сообщений за сегодня: 1");

// The flooding https server runs in a process of its own, as a real server does: in this one
// it would share the event loop with the program under test and hold it up, and its buffers
// would count as the program's memory. It prints its port, then "h2 N h1 M" whenever the
// number of HTTP/2 connections or HTTP/1.1 requests changes.
int RunFloodServer(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Http2FloodServer flood(std::strcmp(argv[2], "version") == 0 ? "4.0.0\r\n" : "<html>ok</html>");
    if (!flood.start())
        return 1;
    std::printf("%d\n", int(flood.serverPort()));
    std::fflush(stdout);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&flood, last = QByteArray()]() mutable {
        const QByteArray line = QByteArray("h2 ") + QByteArray::number(flood.spokeHttp2() ? 1 : 0) +
                                " h1 " + QByteArray::number(flood.http1Requests());
        if (line != last) {
            std::printf("%s\n", line.constData());
            std::fflush(stdout);
            last = line;
        }
    });
    poll.start(20);
    return QCoreApplication::exec();
}

class FloodServerProcess {
public:
    explicit FloodServerProcess(const char* what)
    {
        m_process.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--flood-server"), QString::fromLatin1(what)});
        if (m_process.waitForStarted(5000) && m_process.waitForReadyRead(10000))
            m_port = m_process.readLine().trimmed().toInt();
    }
    ~FloodServerProcess()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    bool started() const { return m_port > 0; }
    QString url() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_port); }
    // The last "h2 N h1 M" the server printed, after a moment for it to catch up.
    QByteArray counts()
    {
        m_process.waitForReadyRead(200);
        const QList<QByteArray> lines = m_process.readAll().trimmed().split('\n');
        if (!lines.last().isEmpty())
            m_last = lines.last().trimmed();
        return m_last;
    }

private:
    QProcess m_process;
    int m_port = 0;
    QByteArray m_last = "h2 0 h1 0";
};
const QString NotCounted = QStringLiteral("Отправлено сообщений за сегодня: 0");
const QString TimedOut =
    QStringLiteral("Не удалось отправить сообщение из-за неизвестной ошибки №-2147012894 "
                   "(Истекло время ожидания ответа сервера)");
const QString InvalidAnswer =
    QStringLiteral("Не удалось отправить сообщение из-за неизвестной ошибки №-2147012744 "
                   "(Сервер вернул недопустимый ответ)");
const QString Refused =
    QStringLiteral("Извините, данная версия программы больше не поддерживается.\r\n"
                   "Вы можете скачать последнюю версию Quillbox с сайта\r\n");

// Bytes, from /proc/self/status.
qint64 procStatus(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

// From now on VmHWM is the peak from this moment on.
bool resetPeak()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

// One send, measured: how long it took, and how far this process's memory rose above its idle
// figure during it and for `afterMs` after it.
struct SendFigures {
    bool sent = false;
    qint64 sendMs = 0;
    qint64 growth = 0;
};

SendFigures measureSend(SendDriver& driver, int afterMs)
{
    SendFigures figures;
    QTest::qWait(300);
    const qint64 idle = procStatus("VmRSS:");
    if (!resetPeak())
        return figures;
    QElapsedTimer clock;
    clock.start();
    figures.sent = driver.send();
    figures.sendMs = clock.elapsed();
    QTest::qWait(afterMs);
    figures.growth = std::max(procStatus("VmHWM:"), procStatus("VmRSS:")) - idle;
    qInfo("peak growth %.1f MiB, send %lld ms", double(figures.growth) / (1024 * 1024),
          figures.sendMs);
    return figures;
}

Answer text(const QByteArray& body, int status = 200)
{
    Answer a;
    a.status = status;
    a.body = body;
    return a;
}

Answer misbehaving(Misbehaviour how, const QByteArray& body, int trickleMs = 100)
{
    Answer a = text(body);
    a.misbehaviour = how;
    a.limits.trickleMs = trickleMs;
    // Far past the bounds the program must keep, short enough never to hang the test.
    a.limits.maxMs = 60000;
    return a;
}

// The one box the send ended with (the start of its text), or none when `box` is empty, and
// the counter's text.
void expectOutcome(SendDriver& driver, const QString& box, const QString& counter)
{
    if (box.isEmpty()) {
        QCOMPARE(driver.boxes.boxes().size(), 0);
    } else {
        QCOMPARE(driver.boxes.boxes().size(), 1);
        QVERIFY2(driver.boxes.boxes().first().text.startsWith(box),
                 qPrintable(driver.boxes.boxes().first().text));
    }
    QCOMPARE(driver.counter(), counter);
}

} // namespace

class tst_HostileServer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void memoryStaysFlat_data();
    void memoryStaysFlat();
    void timeIsBounded_data();
    void timeIsBounded();
    void closeDuringTrickledBody();
    void gatewayPageIsNotAwaited_data();
    void gatewayPageIsNotAwaited();
    void floodedHeadIsCut_data();
    void floodedHeadIsCut();
    void headGivenUpIsNoLongerRead_data();
    void headGivenUpIsNoLongerRead();
    void packedAnswerIsTakenAsItCame_data();
    void packedAnswerIsTakenAsItCame();
    void informationalAnswerIsNotFinal_data();
    void informationalAnswerIsNotFinal();

private:
    SenderSettings settings() const;
    void warmUpTls();
    // Header lines without end for "gateway", "version" or "ping"; returns the server sending.
    LoopbackHttpServer* serveEndlessHead(const QString& who);

    std::unique_ptr<LoopbackHttpServer> m_home;
    std::unique_ptr<LoopbackHttpServer> m_gateway;
};

void tst_HostileServer::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    SilenceOpacityWarnings();
    QApplication::setQuitOnLastWindowClosed(false);
    QVERIFY(TrustTestCa());
}

void tst_HostileServer::init()
{
    m_home = std::make_unique<LoopbackHttpServer>();
    m_gateway = std::make_unique<LoopbackHttpServer>();
    QVERIFY(m_home->listen());
    QVERIFY(m_gateway->listen());
    m_home->setAnswer("/quillbox/version.txt", text("4.0.0\r\n"));
    m_home->setAnswer("/quillbox/hiddenpage.htm", text("<html></html>"));
    m_gateway->setDefaultAnswer(text("<html>ok</html>"));
}

void tst_HostileServer::cleanup()
{
    m_home.reset();
    m_gateway.reset();
}

void tst_HostileServer::warmUpTls()
{
    // One ordinary send over TLS first, in a window of its own, so that what the stack
    // allocates once is in the idle figure.
    LoopbackHttpServer tls;
    QVERIFY(ServeTls(tls, QStringLiteral("server")));
    QVERIFY(tls.listen());
    tls.setDefaultAnswer(text("4.0.0\r\n"));
    SenderSettings warm = settings();
    warm.homeSite = tls.url();
    warm.gatewayHosts.fill(tls.url());
    SendDriver driver(warm);
    QVERIFY(driver.send());
    QCOMPARE(driver.counter(), Counted);
}

LoopbackHttpServer* tst_HostileServer::serveEndlessHead(const QString& who)
{
    const Answer endless = misbehaving(Misbehaviour::EndlessHead, "x");
    if (who == u"gateway") {
        m_gateway->setDefaultAnswer(endless);
        return m_gateway.get();
    }
    m_home->setAnswer(who == u"version" ? "/quillbox/version.txt" : "/quillbox/hiddenpage.htm",
                      endless);
    return m_home.get();
}

SenderSettings tst_HostileServer::settings() const
{
    SenderSettings s = SenderSettings::builtIn();
    s.homeSite = m_home->url();
    s.gatewayHosts.fill(m_gateway->hostAndPort());
    return s;
}

void tst_HostileServer::memoryStaysFlat_data()
{
    QTest::addColumn<QString>("endless"); // "version", "ping" (the usage page) or "gateway"
    QTest::addColumn<bool>("https");      // from a server that offers HTTP/2 and HTTP/1.1

    QTest::newRow("endless version text, http") << "version" << false;
    QTest::newRow("endless gateway body, http") << "gateway" << false;
    QTest::newRow("endless usage page, http") << "ping" << false;
    // Qt's network thread takes one-byte chunks without pause and keeps each in a block of its
    // own, so they are a great deal larger held than sent.
    QTest::newRow("gateway page in one-byte chunks, http") << "gateway chunks" << false;
    QTest::newRow("version text in one-byte chunks, http") << "version chunks" << false;
    QTest::newRow("endless version text, https offering HTTP/2") << "version" << true;
    QTest::newRow("endless gateway body, https offering HTTP/2") << "gateway" << true;
}

void tst_HostileServer::memoryStaysFlat()
{
    QFETCH(QString, endless);
    QFETCH(bool, https);
    const bool version = endless == u"version";
    const bool chunks = endless.endsWith(u" chunks");
    FloodServerProcess flood(version ? "version" : "gateway");
    QVERIFY(flood.started());

    warmUpTls();
    if (QTest::currentTestFailed())
        return;

    SenderSettings hostile = settings();
    if (chunks && endless.startsWith(u"version"))
        m_home->setAnswer("/quillbox/version.txt",
                          misbehaving(Misbehaviour::TinyChunks, "4.0.0\r\n"));
    else if (chunks)
        m_gateway->setDefaultAnswer(misbehaving(Misbehaviour::TinyChunks, "<html>ok</html>"));
    else if (version && https)
        hostile.homeSite = flood.url();
    else if (version)
        m_home->setAnswer("/quillbox/version.txt", misbehaving(Misbehaviour::Endless, "4.0.0\r\n"));
    else if (endless == u"ping")
        m_home->setAnswer("/quillbox/hiddenpage.htm",
                          misbehaving(Misbehaviour::Endless, "<html></html>"));
    else if (https)
        hostile.gatewayHosts.fill(flood.url());
    else
        m_gateway->setDefaultAnswer(misbehaving(Misbehaviour::Endless, "<html>ok</html>"));

    SendDriver driver(hostile);
    driver.window()->setNetworkTimeouts(5000, 5000, 5000, 30000);
    // And a while after it: nothing is still being received.
    const SendFigures figures = measureSend(driver, 2000);
    QVERIFY(figures.sent);
    const qint64 sendMs = figures.sendMs;
    constexpr qint64 MiB = 1024 * 1024;

    QCOMPARE(driver.boxes.boxes().size(), 0);
    QCOMPARE(driver.counter(), Counted);
    QVERIFY2(figures.growth < 16 * MiB,
             qPrintable(QStringLiteral("grew by %1 KiB").arg(figures.growth / 1024)));
    // Enough came at once: the send did not wait for the total bound.
    QVERIFY2(sendMs < 15000, qPrintable(QString::number(sendMs)));
    QCOMPARE(driver.liveExchanges(), 0);
    // Offered HTTP/2, Quillbox still spoke HTTP/1.1.
    const QByteArray counts = flood.counts();
    QVERIFY2(counts.startsWith("h2 0 "), counts.constData());
    QCOMPARE(counts != "h2 0 h1 0", https);
}

void tst_HostileServer::timeIsBounded_data()
{
    QTest::addColumn<QString>("who"); // "version", "gateway" or "redirect" (a gateway's 302)
    QTest::addColumn<Misbehaviour>("how");
    QTest::addColumn<QString>("box"); // the start of the one box, empty for none
    QTest::addColumn<QString>("counter");

    QTest::newRow("gateway's head trickled")
        << "gateway" << Misbehaviour::TrickleHead << TimedOut << NotCounted;
    QTest::newRow("gateway's body trickled after 200")
        << "gateway" << Misbehaviour::TrickleBody << QString() << Counted;
    // Nobody reads a redirect's page: it is followed, and the page it leads to decides.
    QTest::newRow("redirect's body trickled")
        << "redirect" << Misbehaviour::TrickleBody << QString() << Counted;
    QTest::newRow("version text's head trickled")
        << "version" << Misbehaviour::TrickleHead << Refused << NotCounted;
    // What came within the bound names the version.
    QTest::newRow("version text trickled")
        << "version" << Misbehaviour::TrickleBody << QString() << Counted;
}

void tst_HostileServer::timeIsBounded()
{
    QFETCH(QString, who);
    QFETCH(Misbehaviour, how);
    QFETCH(QString, box);
    QFETCH(QString, counter);
    // A byte every 250 ms: the silence time-out never fires, only the bound of the whole.
    if (who == u"version") {
        m_home->setAnswer("/quillbox/version.txt", misbehaving(how, "4.0.0\r\n", 250));
    } else if (who == u"gateway") {
        m_gateway->setDefaultAnswer(misbehaving(how, "<html>ok</html>", 250));
    } else {
        Answer moved = misbehaving(how, "<html>moved</html>", 250);
        moved.status = 302;
        moved.headers = {{"Location", "/end"}};
        m_gateway->setDefaultAnswer(moved);
        m_gateway->setAnswer("/end", text("<html>ok</html>"));
    }

    SendDriver driver(settings());
    // The silence between bytes and the head's bound both far past the row's: only the bound of
    // the whole exchange can end it in time.
    driver.window()->setNetworkTimeouts(5000, 5000, 60000, 3000);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(driver.send());
    const qint64 sendMs = clock.elapsed();
    qInfo("send %lld ms", sendMs);

    expectOutcome(driver, box, counter);
    if (QTest::currentTestFailed())
        return;
    // The version text and the gateway each within 3 s, with slack; the server itself would
    // go on for a minute.
    QVERIFY2(sendMs < 9000, qPrintable(QString::number(sendMs)));
    QCOMPARE(driver.liveExchanges(), 0);
}

void tst_HostileServer::closeDuringTrickledBody()
{
    m_gateway->setDefaultAnswer(misbehaving(Misbehaviour::TrickleBody, "<html>ok</html>", 250));
    SendDriver driver(settings());
    frmMain* window = driver.window();
    window->setNetworkTimeouts(5000, 5000, 5000, 3000);
    QTRY_VERIFY(!window->fade()->tmrLoad->isActive());
    bool closeWaited = false;
    connect(m_gateway.get(), &LoopbackHttpServer::requestReceived, window,
            [&] { closeWaited = !window->close(); });

    QElapsedTimer clock;
    clock.start();
    QVERIFY(driver.send());
    QVERIFY(closeWaited);
    QCOMPARE(driver.counter(), Counted);
    // The close goes on once the send is over, and the window is gone within the same bound.
    QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 9000);
    QVERIFY2(clock.elapsed() < 9000, qPrintable(QString::number(clock.elapsed())));
}

void tst_HostileServer::gatewayPageIsNotAwaited_data()
{
    QTest::addColumn<QString>("who"); // "gateway", or "redirect" (a gateway's 302)
    QTest::addColumn<Misbehaviour>("how");

    QTest::newRow("trickled page") << "gateway" << Misbehaviour::TrickleBody;
    QTest::newRow("endless page") << "gateway" << Misbehaviour::Endless;
    QTest::newRow("redirect's trickled page") << "redirect" << Misbehaviour::TrickleBody;
    QTest::newRow("redirect's endless page") << "redirect" << Misbehaviour::Endless;
}

void tst_HostileServer::gatewayPageIsNotAwaited()
{
    QFETCH(QString, who);
    QFETCH(Misbehaviour, how);
    Answer answer = misbehaving(how, "<html>ok</html>", 250);
    if (who == u"redirect") {
        answer.status = 302;
        answer.headers = {{"Location", "/end"}};
        m_gateway->setAnswer("/end", text("<html>ok</html>"));
    }
    m_gateway->setDefaultAnswer(answer);

    // The status decides, so the page after it is awaited only a moment, 1 s here: the send
    // ends near it, long before ten times as long, the 30 s of silence or the minute of the
    // whole exchange would end it.
    HttpRequest::setSpareBodyMs(1000);
    const auto restore = qScopeGuard([] { HttpRequest::setSpareBodyMs(300); });
    SendDriver driver(settings());
    driver.window()->setNetworkTimeouts(5000, 5000, 30000, 60000);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(driver.send());
    const qint64 sendMs = clock.elapsed();
    qInfo("send %lld ms", sendMs);
    expectOutcome(driver, QString(), Counted);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(sendMs < 5000, qPrintable(QString::number(sendMs)));
    QCOMPARE(driver.liveExchanges(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_gateway->misbehavingConnections(), 0, 5000);
}

void tst_HostileServer::floodedHeadIsCut_data()
{
    QTest::addColumn<QString>("who"); // "version", "ping" (the usage page) or "gateway"
    QTest::addColumn<bool>("https");
    QTest::addColumn<QString>("box"); // the start of the one box, empty for none
    QTest::addColumn<QString>("counter");

    for (const bool https : {false, true}) {
        const char* scheme = https ? ", https" : ", http";
        QTest::addRow("gateway%s", scheme) << "gateway" << https << InvalidAnswer << NotCounted;
        QTest::addRow("version text%s", scheme) << "version" << https << Refused << NotCounted;
        QTest::addRow("usage page%s", scheme) << "ping" << https << QString() << Counted;
    }
}

void tst_HostileServer::floodedHeadIsCut()
{
    QFETCH(QString, who);
    QFETCH(bool, https);
    QFETCH(QString, box);
    QFETCH(QString, counter);
    // Header lines as fast as they are taken: waiting for the answer's silence bound would let
    // it take gigabytes. The head's limit ends it.
    if (https) {
        warmUpTls();
        QVERIFY(ServeTls(*m_home, QStringLiteral("server")));
        QVERIFY(ServeTls(*m_gateway, QStringLiteral("server")));
    }
    LoopbackHttpServer* server = serveEndlessHead(who);

    SenderSettings hostile = settings();
    if (https) {
        hostile.homeSite = m_home->url();
        hostile.gatewayHosts.fill(m_gateway->url());
    }
    SendDriver driver(hostile);
    // Bounds far off, so that the head's limit, not a time-out, is seen to end it however slow
    // the machine is.
    driver.window()->setNetworkTimeouts(5000, 5000, 120000, 120000);
    const SendFigures figures = measureSend(driver, 1000);
    QVERIFY(figures.sent);
    const qint64 sendMs = figures.sendMs;
    constexpr qint64 MiB = 1024 * 1024;

    expectOutcome(driver, box, counter);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(figures.growth < 16 * MiB,
             qPrintable(QStringLiteral("grew by %1 KiB").arg(figures.growth / 1024)));
    QVERIFY2(sendMs < 60000, qPrintable(QString::number(sendMs)));
    QCOMPARE(driver.liveExchanges(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(server->misbehavingConnections(), 0, 5000);
}

void tst_HostileServer::headGivenUpIsNoLongerRead_data()
{
    QTest::addColumn<QString>("who"); // "version", "ping" (the usage page) or "gateway"
    QTest::addColumn<Misbehaviour>("how");
    QTest::addColumn<QString>("box"); // the start of the one box, empty for none
    QTest::addColumn<QString>("counter");
    QTest::addColumn<int>("goneWithinMs"); // after the send's end

    // The exchange's own socket is closed when it gives up: the server sees it go at once. A
    // trickled head is not whole within the answer's bound; an endless one passes the head's
    // limit first.
    for (const auto& [how, name, goneMs, gatewayBox] :
         {std::tuple{Misbehaviour::TrickleHead, "trickled", 5000, TimedOut},
          std::tuple{Misbehaviour::EndlessHead, "endless", 5000, InvalidAnswer}}) {
        QTest::addRow("gateway, %s", name)
            << "gateway" << how << gatewayBox << NotCounted << goneMs;
        QTest::addRow("version text, %s", name)
            << "version" << how << Refused << NotCounted << goneMs;
        // Nobody waits for the usage page: the send goes on as if it were not there.
        QTest::addRow("usage page, %s", name) << "ping" << how << QString() << Counted << goneMs;
    }
}

void tst_HostileServer::headGivenUpIsNoLongerRead()
{
    QFETCH(QString, who);
    QFETCH(Misbehaviour, how);
    QFETCH(QString, box);
    QFETCH(QString, counter);
    QFETCH(int, goneWithinMs);
    const Answer hostile = misbehaving(how, "x");
    LoopbackHttpServer* server = m_home.get();
    if (who == u"gateway") {
        m_gateway->setDefaultAnswer(hostile);
        server = m_gateway.get();
    } else {
        m_home->setAnswer(who == u"version" ? "/quillbox/version.txt" : "/quillbox/hiddenpage.htm",
                          hostile);
    }

    SendDriver driver(settings());
    driver.window()->setNetworkTimeouts(5000, 5000, 300, 30000);
    QVERIFY(driver.send());
    expectOutcome(driver, box, counter);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(driver.liveExchanges(), 0);
    // The send is over: its connections go too, rather than being read for the next minute; a
    // usage page within its own bound.
    QTRY_COMPARE_WITH_TIMEOUT(server->misbehavingConnections(), 0, goneWithinMs);
    QTRY_COMPARE_WITH_TIMEOUT(driver.usagePagesAlive(), 0, goneWithinMs);
}

void tst_HostileServer::packedAnswerIsTakenAsItCame_data()
{
    QTest::addColumn<QString>("who"); // "version", "ping" (the usage page) or "gateway"
    QTest::addColumn<QString>("box"); // the start of the one box, empty for none
    QTest::addColumn<QString>("counter");

    // Asked for no compression, the program takes the packed bytes as they are: they do not
    // name the version, the usage page never matters, and the gateway's status decides.
    QTest::newRow("version text") << "version" << Refused << NotCounted;
    QTest::newRow("usage page") << "ping" << QString() << Counted;
    QTest::newRow("gateway") << "gateway" << QString() << Counted;
}

void tst_HostileServer::packedAnswerIsTakenAsItCame()
{
    QFETCH(QString, who);
    QFETCH(QString, box);
    QFETCH(QString, counter);
    // About 1 MiB that unpacks to 1 GiB of zeros behind the usual text, sent with
    // "Content-Encoding: gzip" whatever was asked.
    const QByteArray body = who == u"version" ? "4.0.0\r\n"
                            : who == u"ping"  ? "<html></html>"
                                              : "<html>ok</html>";
    QVERIFY(LoopbackHttpServer::gzipBomb(body).size() < 2 * 1024 * 1024);
    const Answer bomb = misbehaving(Misbehaviour::GzipBomb, body);
    if (who == u"gateway")
        m_gateway->setDefaultAnswer(bomb);
    else
        m_home->setAnswer(who == u"version" ? "/quillbox/version.txt" : "/quillbox/hiddenpage.htm",
                          bomb);

    SendDriver driver(settings());
    // Decided as soon as the bytes are in, far from the 30 s of silence.
    driver.window()->setNetworkTimeouts(5000, 5000, 30000, 120000);
    const SendFigures figures = measureSend(driver, 500);
    QVERIFY(figures.sent);
    expectOutcome(driver, box, counter);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(figures.sendMs < 10000, qPrintable(QString::number(figures.sendMs)));
    QVERIFY2(figures.growth < 16 * 1024 * 1024,
             qPrintable(QStringLiteral("grew by %1 KiB").arg(figures.growth / 1024)));
    QCOMPARE(driver.liveExchanges(), 0);
}

void tst_HostileServer::informationalAnswerIsNotFinal_data()
{
    QTest::addColumn<QByteArray>("interim");
    QTest::addColumn<QString>("box"); // the start of the one box, empty for none
    QTest::addColumn<QString>("counter");

    QTest::newRow("100 Continue") << QByteArray("HTTP/1.1 100 Continue\r\n\r\n") << QString()
                                  << Counted;
    QTest::newRow("102 Processing")
        << QByteArray("HTTP/1.1 102 Processing\r\n\r\n") << QString() << Counted;
    QTest::newRow("103 Early Hints")
        << QByteArray("HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n")
        << QString() << Counted;
    QTest::newRow("three 103s")
        << QByteArray("HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
                      "HTTP/1.1 103 Early Hints\r\nLink: </b.js>; rel=preload\r\n\r\n"
                      "HTTP/1.1 103 Early Hints\r\n\r\n")
        << QString() << Counted;
    // Nothing asked to switch protocols: a 101 is no answer to a form.
    QTest::newRow("101 Switching Protocols")
        << QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n") << InvalidAnswer
        << NotCounted;
}

void tst_HostileServer::informationalAnswerIsNotFinal()
{
    QFETCH(QByteArray, interim);
    QFETCH(QString, box);
    QFETCH(QString, counter);
    Answer answer;
    answer.raw = interim + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    m_gateway->setDefaultAnswer(answer);

    SendDriver driver(settings());
    QVERIFY(driver.send());
    QCOMPARE(m_gateway->requests().size(), 1);
    expectOutcome(driver, box, counter);
}

int main(int argc, char** argv)
{
    return TestOrChildProgram<tst_HostileServer>(argc, argv, "--flood-server", 1, RunFloodServer);
}
#include "tst_HostileServer.moc"
