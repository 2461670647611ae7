// One send on loopback, from the click on cmdSend to the raised counter (sendFinished), with
// LoopbackHttpServer playing the home site and the gateway, next to a bare QTcpSocket client
// making the same GET of version.txt and the same POST. Target: within 1.5x of the bare
// client; the window also pings the usage page, checks and writes the day record (an
// enciphered settings file written to disk) and updates its controls.
// Also resident memory (VmRSS) after 200 sends no higher than after 10, within 1 MiB.
// BM_SendClick also counts, per send, the opens in the settings folder (inotify) and the
// syncs of the store's durable write: the aim is one durable write per send.

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <sys/inotify.h>
#include <unistd.h>

#include "BenchMain.h"
#include "LoopbackHttpServer.h"
#include "OkServer.h"
#include "PlainHttpClient.h"
#include "ProcStatus.h"
#include "WidgetBenchApp.h"
#include "message/GatewayRequest.h"
#include "message/Transliteration.h"
#include "store/DayRecord.h"
#include "store/DurableWrite.h"
#include "store/SettingsStore.h"
#include "ui/controls/MaskedEdit.h"
#include "ui/frmMain.h"

namespace {

// A Megafon number: operator code 2, whose gateway takes the form at "/sms/".
const QString Number = QStringLiteral("9271234567");
const QString Message = QStringLiteral("Привет, как дела?");

LoopbackHttpServer& server()
{
    static LoopbackHttpServer* s = [] {
        LoopbackHttpServer* created = newOkServer();
        LoopbackHttpServer::Answer version;
        version.body = "4.0.0";
        created->setAnswer("/quillbox/version.txt", version);
        return created;
    }();
    return *s;
}

frmMain& window()
{
    static frmMain* w = [] {
        LoopbackHttpServer& s = server();
        SenderSettings settings = SenderSettings::builtIn();
        settings.homeSite = s.url();
        settings.gatewayHosts.fill(s.hostAndPort());
        auto* created = new frmMain(settings, SystemClock);
        created->setNetworkTimeouts(5000, 5000, 5000);
        created->Load();
        if (!QTest::qWaitForWindowExposed(created))
            qFatal("the window was never exposed");
        created->findChild<MaskedEdit*>(QStringLiteral("mskNumber"))->pasteText(Number);
        created->findChild<QPlainTextEdit*>(QStringLiteral("txtMessageText"))
            ->setPlainText(Message);
        return created;
    }();
    return *w;
}

// Opens of files in the settings folder, by name, as inotify reports them, and the syncs of
// the store's durable writes, through its seam (the real syncs still run).
class StoreActivity {
public:
    StoreActivity() : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        const QFileInfo file(SettingsStore().fileName());
        m_fileName = file.fileName();
        QDir().mkpath(file.absolutePath());
        if (m_fd >= 0 && inotify_add_watch(m_fd, QFile::encodeName(file.absolutePath()).constData(),
                                           IN_OPEN) < 0) {
            close(m_fd);
            m_fd = -1;
        }
        SetDurableWriteSync([this](int fd, SyncTarget target) {
            ++(target == SyncTarget::File ? dataSyncs : folderSyncs);
            return target == SyncTarget::File ? ::fdatasync(fd) : ::fsync(fd);
        });
    }
    ~StoreActivity()
    {
        SetDurableWriteSync({});
        if (m_fd >= 0)
            close(m_fd);
    }
    StoreActivity(const StoreActivity&) = delete;
    StoreActivity& operator=(const StoreActivity&) = delete;

    bool watching() const { return m_fd >= 0; }

    // Takes in the opens since the last call; `counted` says whether they count.
    void collect(bool counted)
    {
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            const ssize_t n = read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                return;
            for (const char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                const QString name = event->len ? QFile::decodeName(event->name) : QString();
                if (counted) {
                    if (name.isEmpty())
                        ++folderOpens;
                    else if (name == m_fileName)
                        ++fileOpens;
                    else if (name == m_fileName + QStringLiteral(".lock"))
                        ++lockOpens;
                    else
                        ++newFileOpens;
                }
                p += sizeof(inotify_event) + event->len;
            }
        }
    }

    qint64 fileOpens = 0;    // the settings file itself (reads)
    qint64 newFileOpens = 0; // the new file of a durable write
    qint64 lockOpens = 0;    // the lock file beside it
    qint64 folderOpens = 0;  // the folder, to sync it
    qint64 dataSyncs = 0;
    qint64 folderSyncs = 0;

private:
    int m_fd;
    QString m_fileName;
};

// Clicks cmdSend and checks the counter. The daily limit is ten, so after ten sends the
// store is cleared (outside the timing); one send in ten then also creates the day record,
// as the first send of a day does.
class Sender {
public:
    Sender()
        : m_window(window()), m_send(m_window.findChild<QPushButton*>(QStringLiteral("cmdSend"))),
          m_counter(m_window.findChild<QLabel*>(QStringLiteral("lblSentSMSCounter")))
    {
    }

    void prepare()
    {
        if (m_sent == DayRecord::DailyLimit) {
            QSettings(QStringLiteral("Quillbox"), QStringLiteral("Quillbox")).clear();
            m_sent = 0;
        }
        server().clearRequests();
    }

    // True when sendFinished came and the counter was raised by one.
    bool send()
    {
        QSignalSpy finished(&m_window, &frmMain::sendFinished);
        QTest::mouseClick(m_send, Qt::LeftButton);
        // The exchange runs inside the click; the wait only covers a send that did not finish.
        if (finished.isEmpty() && !finished.wait(10000))
            return false;
        return m_counter->text() == CounterCaption(++m_sent);
    }

private:
    frmMain& m_window;
    QPushButton* m_send;
    QLabel* m_counter;
    // Load() wrote today's record with count 0 into the fresh store.
    static inline int m_sent = 0;
};

void BM_SendMemory(benchmark::State& state)
{
    Sender sender;
    qint64 after10 = 0;
    qint64 after200 = 0;
    for (auto _ : state) {
        for (int i = 1; i <= 200; ++i) {
            sender.prepare();
            if (!sender.send()) {
                state.SkipWithError("the send did not raise the counter");
                return;
            }
            // Let the finished usage pings and other deferred deletions go.
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            if (i == 10)
                after10 = statusKiB("VmRSS");
        }
        after200 = statusKiB("VmRSS");
    }
    state.counters["RSS_after_10_KiB"] = double(after10);
    state.counters["RSS_after_200_KiB"] = double(after200);
    state.counters["growth_KiB"] = double(after200 - after10);
    std::printf("VmRSS after 10 sends: %lld KiB, after 200 sends: %lld KiB (%+lld KiB)\n",
                static_cast<long long>(after10), static_cast<long long>(after200),
                static_cast<long long>(after200 - after10));
    if (after200 - after10 > 1024)
        state.SkipWithError("resident memory grew by more than 1 MiB");
}
BENCHMARK(BM_SendMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SendClick(benchmark::State& state)
{
    Sender sender;
    StoreActivity store;
    qint64 sends = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sender.prepare();
        store.collect(false);
        state.ResumeTiming();
        if (!sender.send()) {
            state.SkipWithError("the send did not raise the counter");
            break;
        }
        state.PauseTiming();
        store.collect(true);
        ++sends;
        state.ResumeTiming();
    }
    if (sends == 0 || !store.watching())
        return;
    const auto perSend = [&](qint64 n) { return double(n) / double(sends); };
    state.counters["settings_file_opens"] = perSend(store.fileOpens);
    state.counters["new_file_opens"] = perSend(store.newFileOpens);
    state.counters["lock_file_opens"] = perSend(store.lockOpens);
    state.counters["folder_opens"] = perSend(store.folderOpens);
    state.counters["data_syncs"] = perSend(store.dataSyncs);
    state.counters["folder_syncs"] = perSend(store.folderSyncs);
}
BENCHMARK(BM_SendClick)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_PlainClient(benchmark::State& state)
{
    LoopbackHttpServer& s = server();
    const QByteArray host = s.hostAndPort().toLatin1();
    const QByteArray get = "GET /quillbox/version.txt HTTP/1.1\r\nHost: " + host +
                           "\r\nUser-Agent: API-Guide test program\r\nCache-Control: no-cache\r\n"
                           "Pragma: no-cache\r\nConnection: close\r\n\r\n";
    const std::optional<GatewayRequest> gateway =
        BuildGatewayRequest(2, Number, EncodeMessage(Message).text, QDateTime::currentDateTime(),
                            SenderSettings::builtIn().gatewayHosts);
    const QByteArray post = plainPost(
        gateway->url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority), host, gateway->body);
    for (auto _ : state) {
        if (plainExchange(s.port(), get) != 200 || plainExchange(s.port(), post) != 200)
            state.SkipWithError("unexpected status");
        s.clearRequests();
    }
}
BENCHMARK(BM_PlainClient)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
    const WidgetBenchApp app(argc, argv);
    const WarningBoxCloser warnings;
    return runBenchmarks(argc, argv);
}
