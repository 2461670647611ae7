#pragma once

// The main window. It is wiring: each handler reads its controls, asks the logic what to do
// and writes the answer back.
//   number field  -> DetectOperator (NumberPlan)       -> logo and state of cmdSend
//   message box   -> EncodeMessage (Transliteration)   -> encoded box, prompt, colour
//   cmdSend       -> DayRecord (limit) -> VersionGate -> GatewayRequest + HttpRequest
//                 -> DayRecord (count) -> lblSentSMSCounter
//   open / close  -> WindowFade (Module1)
//   cmdAbout      -> frmAbout
// Addresses, the record key and the clock come in through the constructor, so tests can
// point the window at loopback servers and stand it on any day.

#include "Clock.h"
#include "store/SenderSettings.h"

#include <QIcon>
#include <QWidget>
#include <array>
#include <memory>

class DayRecord;
class GradientLabel;
class ConnectionKeeper;
class HttpRequest;
class MaskedEdit;
class MessageTextEdit;
class PictureButton;
class Preconnect;
class QLabel;
class QPlainTextEdit;
class RecordCipher;
class QuillboxError;
class SettingsStore;
class StatusPanel;
class VersionGate;
class WaitAnimation;
class WindowFade;

class frmMain : public QWidget {
    Q_OBJECT
public:
    explicit frmMain(const SenderSettings& settings = SenderSettings::builtIn(),
                     Clock clock = SystemClock, QWidget* parent = nullptr);
    ~frmMain() override;

    // Start-up: fade-in start, show, the daily check.
    void Load();

    bool isSending() const { return m_sending; }
    WindowFade* fade() const { return m_fade; }
    // Time-outs of the gateway exchange and the version fetch (tests shorten them); totalMs
    // bounds each exchange as a whole.
    void setNetworkTimeouts(int connectMs, int sendMs, int receiveMs, int totalMs = 120000);

signals:
    // A send has ended, its last message box included.
    void sendFinished();

protected:
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

    // The handlers, reachable from a subclass so benchmarks can time them alone.
    void mskNumber_Change();
    void txtMessageText_Change();
    void txtMessageText_KeyPress(int& KeyAscii);
    void cmdSend_Click();
    void cmdAbout_Click();
    void sbStatus_PanelPressed(int index);
    void sbStatus_PanelReleased(int index);

private:
    void buildControls();

    bool CheckDailyLimit();
    bool CheckDailyLimitOrWarn();
    bool WarnNotSaved(const QuillboxError& e);
    void RecordSentMessage();
    void SendSMS(qint32 NumberHead, qint32 NumberTail, const QString& text);
    void EnterSendingState();
    void LeaveSendingState();
    void ShowWarning(const QString& text);

    SenderSettings m_settings;
    Clock m_clock;

    GradientLabel* lblAppName;
    QLabel* lblNumberPrompt;
    MaskedEdit* mskNumber;
    QLabel* lblMessagePrompt;
    MessageTextEdit* txtMessageText;
    QPlainTextEdit* txtEncodedMessageText;
    PictureButton* cmdSend;
    PictureButton* cmdAbout;
    WaitAnimation* prgSendSMS;
    QWidget* Picture1;
    std::array<QLabel*, 8> imgOperatorLogos;
    std::array<QIcon, 8> m_logos;
    QWidget* WebBrowser;
    QLabel* lblSentSMSCounter;
    StatusPanel* sbStatus;
    WindowFade* m_fade;

    std::unique_ptr<SettingsStore> m_store;
    std::unique_ptr<RecordCipher> m_cipher;
    std::unique_ptr<DayRecord> m_dayRecord;
    std::unique_ptr<VersionGate> m_versionGate;
    // Made on the first send; the manager is a child of the window and so outlives the rest.
    ConnectionKeeper* m_network = nullptr;
    std::unique_ptr<HttpRequest> m_request;
    std::unique_ptr<Preconnect> m_preconnect;
    int m_timeouts[4] = {60000, 30000, 30000, 120000};
    bool m_sending = false;
};
