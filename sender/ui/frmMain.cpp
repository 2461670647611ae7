#include "ui/frmMain.h"

#include "Assets.h"
#include "QuillboxError.h"
#include "message/GatewayRequest.h"
#include "message/NumberPlan.h"
#include "message/Preconnect.h"
#include "message/Transliteration.h"
#include "message/VersionGate.h"
#include "net/ConnectionKeeper.h"
#include "net/HttpRequest.h"
#include "store/DayRecord.h"
#include "store/RecordCipher.h"
#include "store/SettingsStore.h"
#include "ui/Fonts.h"
#include "ui/WindowFade.h"
#include "ui/controls/GradientLabel.h"
#include "ui/controls/MaskedEdit.h"
#include "ui/controls/MessageTextEdit.h"
#include "ui/controls/PictureButton.h"
#include "ui/controls/StatusPanel.h"
#include "ui/controls/WaitAnimation.h"
#include "ui/frmAbout.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>

namespace {
const QString AppTitle = QStringLiteral("Quillbox 4.0 SE beta 0");
const QString PlanDateText = QStringLiteral("Номерная база: 21.02.2005");
constexpr qsizetype MessageLimit = 160;

// Layouts are given in twips; 15 twips make a pixel at 96 dpi and Qt scales beyond that.
QRect Twips(int left, int top, int width, int height)
{
    return QRect(left / 15, top / 15, width / 15, height / 15);
}

// A control of the window: created, named and placed (position and size in twips).
template <typename T, typename... Args>
T* Place(QWidget* window, const char* name, int left, int top, int width, int height,
         Args&&... args)
{
    auto* control = new T(std::forward<Args>(args)..., window);
    control->setObjectName(QLatin1String(name));
    control->setGeometry(Twips(left, top, width, height));
    return control;
}

QString MessagePrompt(qsizetype length)
{
    return QStringLiteral("Ваше сообщение (%1 символов):").arg(length);
}
} // namespace

frmMain::frmMain(const SenderSettings& settings, Clock clock, QWidget* parent)
    : QWidget(parent), m_settings(settings), m_clock(std::move(clock))
{
    InstallFontSubstitutes();
    LoadAssets();
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(AppTitle);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(4890 / 15, 3840 / 15);
    QIcon icon;
    for (int size : {16, 32, 48, 256})
        icon.addFile(QStringLiteral(":/icons/quillbox-%1.png").arg(size), QSize(size, size));
    setWindowIcon(icon);

    m_logos[0] = QIcon(QStringLiteral(":/marks/na.png"));
    m_logos[1] = QIcon(QStringLiteral(":/marks/smarts.png"));
    m_logos[2] = QIcon(QStringLiteral(":/marks/megafon.png"));
    m_logos[4] = QIcon(QStringLiteral(":/marks/tele2.png"));
    m_logos[3] = m_logos[5] = m_logos[6] = m_logos[7] = QIcon(QStringLiteral(":/marks/mts.png"));

    buildControls();

    m_fade = new WindowFade(this);

    m_store = std::make_unique<SettingsStore>();
    m_cipher = std::make_unique<RecordCipher>(m_settings.recordKey);
    m_dayRecord = std::make_unique<DayRecord>(
        *m_store, *m_cipher, m_clock,
        QDir::toNativeSeparators(QCoreApplication::applicationDirPath()));
}

frmMain::~frmMain() = default;

void frmMain::buildControls()
{
    const QFont labelFont = SansSerifFont();
    setFont(labelFont);

    lblAppName = Place<GradientLabel>(this, "lblAppName", 0, 0, 375, 3525, AppTitle);
    lblAppName->setFont(ClassicFont(QStringLiteral("Times New Roman"), 14.25, true));

    lblNumberPrompt = Place<QLabel>(this, "lblNumberPrompt", 450, 150, 1410, 210,
                                    QStringLiteral("Номер абонента:"));

    mskNumber = Place<MaskedEdit>(this, "mskNumber", 1890, 90, 1545, 315,
                                  QStringLiteral("+7 (###) ###-##-##"));
    mskNumber->setTextMargins(0, 0, 0, 0);
    mskNumber->setPasteFilter([](const QString& text) { return DigitsFromPastedNumber(text); });
    mskNumber->setAccessibleName(lblNumberPrompt->text());
    lblNumberPrompt->setBuddy(mskNumber);

    lblMessagePrompt =
        Place<QLabel>(this, "lblMessagePrompt", 450, 540, 2715, 225, MessagePrompt(0));

    txtMessageText = Place<MessageTextEdit>(this, "txtMessageText", 540, 810, 2865, 1125);
    txtMessageText->setAccessibleName(lblMessagePrompt->text());
    lblMessagePrompt->setBuddy(txtMessageText);

    txtEncodedMessageText =
        Place<QPlainTextEdit>(this, "txtEncodedMessageText", 540, 1950, 2865, 1215);
    txtEncodedMessageText->setReadOnly(true);
    txtEncodedMessageText->setTabChangesFocus(true);
    txtEncodedMessageText->setAccessibleName(QStringLiteral("Сообщение для отправки"));

    const QFont buttonFont = ClassicFont(QStringLiteral("Arial"), 8.25);

    cmdSend =
        Place<PictureButton>(this, "cmdSend", 3510, 90, 1305, 435, QStringLiteral("Отправить"));
    cmdSend->setFont(buttonFont);
    cmdSend->setPicture(m_logos[0]);
    cmdSend->setDisabledPicture(m_logos[0]);
    cmdSend->setDefault(true);
    cmdSend->setEnabled(false);

    cmdAbout =
        Place<PictureButton>(this, "cmdAbout", 3510, 630, 1305, 435, QStringLiteral("О продукте"));
    cmdAbout->setFont(buttonFont);
    cmdAbout->setPicture(QIcon(QStringLiteral(":/icons/question.png")));

    prgSendSMS = Place<WaitAnimation>(this, "prgSendSMS", 3510, 1200, 1305, 195);
    prgSendSMS->setSpeed(7);
    prgSendSMS->setAccessibleName(QStringLiteral("Отправка…"));
    prgSendSMS->setVisible(false);

    // The logo store is never shown; the program only copies its pictures to cmdSend.
    Picture1 = Place<QWidget>(this, "Picture1", 3510, 1470, 1335, 735);
    Picture1->setVisible(false);
    for (int i = 0; i < int(imgOperatorLogos.size()); ++i) {
        imgOperatorLogos[i] = new QLabel(Picture1);
        imgOperatorLogos[i]->setObjectName(QStringLiteral("imgOperatorLogos"));
        imgOperatorLogos[i]->setProperty("index", i);
        imgOperatorLogos[i]->setGeometry((i % 4) * 20, (i / 4) * 20, 16, 16);
        imgOperatorLogos[i]->setPixmap(m_logos[i].pixmap(QSize(16, 16)));
    }

    // Stands where the embedded browser stood; the usage ping goes through VersionGate.
    WebBrowser = Place<QWidget>(this, "WebBrowser", 3420, 2730, 1335, 435);
    WebBrowser->setVisible(false);

    lblSentSMSCounter =
        Place<QLabel>(this, "lblSentSMSCounter", 480, 3240, 4200, 210, CounterCaption(0));

    sbStatus = Place<StatusPanel>(this, "sbStatus", 0, 3525, 4890, 315);
    sbStatus->addPanel(PlanDateText,
                       QStringLiteral("Дата последнего обновления информационной базы приложения"),
                       145, 100);

    setTabOrder(mskNumber, txtMessageText);
    setTabOrder(txtMessageText, txtEncodedMessageText);
    setTabOrder(txtEncodedMessageText, cmdSend);
    setTabOrder(cmdSend, cmdAbout);
    setTabOrder(cmdAbout, sbStatus);
    for (QWidget* w : {static_cast<QWidget*>(prgSendSMS), Picture1, WebBrowser})
        w->setFocusPolicy(Qt::NoFocus);

    connect(mskNumber, &QLineEdit::textChanged, this, &frmMain::mskNumber_Change);
    connect(txtMessageText, &QPlainTextEdit::textChanged, this, &frmMain::txtMessageText_Change);
    txtMessageText->setKeyPressHandler([this](int& key) { txtMessageText_KeyPress(key); });
    connect(cmdSend, &QPushButton::clicked, this, &frmMain::cmdSend_Click);
    connect(cmdAbout, &QPushButton::clicked, this, &frmMain::cmdAbout_Click);
    connect(sbStatus, &StatusPanel::panelPressed, this, &frmMain::sbStatus_PanelPressed);
    connect(sbStatus, &StatusPanel::panelReleased, this, &frmMain::sbStatus_PanelReleased);
}

void frmMain::setNetworkTimeouts(int connectMs, int sendMs, int receiveMs, int totalMs)
{
    m_timeouts[0] = connectMs;
    m_timeouts[1] = sendMs;
    m_timeouts[2] = receiveMs;
    m_timeouts[3] = totalMs;
}

void frmMain::Load()
{
    m_fade->startFadeIn();
    show();
    mskNumber->setFocus(Qt::OtherFocusReason);
    // A close or session end while a start-up box is up waits for the box: the window must not
    // close behind it, or the program would go on with no window once the box is gone.
    m_fade->hold();
    CheckDailyLimitOrWarn();
    m_fade->release();
}

void frmMain::closeEvent(QCloseEvent* e)
{
    // The window goes: a usage page still loading goes with it, unwaited for.
    if (m_fade->closeRequest(e) && m_versionGate)
        m_versionGate->stopUsagePings();
}

// --- Number field -------------------------------------------------------------------------

void frmMain::mskNumber_Change()
{
    const std::optional<NumberSplit> split = SplitNumber(mskNumber->digits());
    if (!split) {
        cmdSend->setPicture(m_logos[0]);
        cmdSend->setEnabled(false);
        return;
    }
    const int code = DetectOperator(split->head, split->tail);
    // While a send runs the button stays disabled; LeaveSendingState enables it again.
    cmdSend->setEnabled(code != 0 && !m_sending);
    cmdSend->setPicture(m_logos[code]);
}

// --- Message boxes ------------------------------------------------------------------------

void frmMain::txtMessageText_Change()
{
    const EncodedMessage encoded = EncodeMessage(txtMessageText->text(), MessageLimit);
    txtEncodedMessageText->setPlainText(encoded.text);
    lblMessagePrompt->setText(MessagePrompt(encoded.fullLength));
    txtMessageText->setAccessibleName(lblMessagePrompt->text());
    QPalette palette = txtEncodedMessageText->palette();
    palette.setColor(QPalette::Text, encoded.cut
                                         ? QColor(255, 0, 0)
                                         : QApplication::palette().color(QPalette::WindowText));
    txtEncodedMessageText->setPalette(palette);
}

void frmMain::txtMessageText_KeyPress(int& KeyAscii)
{
    if (KeyAscii == 13)
        KeyAscii = 0;
}

// --- Status bar ---------------------------------------------------------------------------

void frmMain::sbStatus_PanelPressed(int index)
{
    if (index == 1)
        sbStatus->setPanelText(1, QStringLiteral("Обновления не доступны"));
}

void frmMain::sbStatus_PanelReleased(int index)
{
    if (index == 1)
        sbStatus->setPanelText(1, PlanDateText);
}

// --- About --------------------------------------------------------------------------------

void frmMain::cmdAbout_Click()
{
    frmAbout about(m_settings, this);
    about.exec();
}

// --- Daily counter ------------------------------------------------------------------------

bool frmMain::CheckDailyLimit()
{
    const LimitCheck check = m_dayRecord->CheckDailyLimit();
    if (!check.allowed) {
        cmdSend->setVisible(false);
        cmdAbout->move(cmdSend->pos());
        ShowWarning(QStringLiteral("Вы исчерпали свой лимит отправки SMS-сообщений"));
        lblSentSMSCounter->setText(CounterCaption(10));
        return false;
    }
    if (check.count)
        lblSentSMSCounter->setText(CounterCaption(*check.count));
    return true;
}

bool frmMain::CheckDailyLimitOrWarn()
{
    try {
        return CheckDailyLimit();
    } catch (const StoreWriteError& e) {
        if (!e.recordStored())
            return WarnNotSaved(e);
        // The file holds the record; only the disk's promise to keep it is missing.
        ShowWarning(QStringLiteral("Настройки программы записаны, но диск не подтвердил "
                                   "сохранение файла настроек %1 (ошибка №%2): при сбое питания "
                                   "они могут быть потеряны.")
                        .arg(QDir::toNativeSeparators(m_store->fileName()))
                        .arg(e.number()));
        return true;
    } catch (const QuillboxError& e) {
        return WarnNotSaved(e);
    }
}

bool frmMain::WarnNotSaved(const QuillboxError& e)
{
    // The store refused the first record: say so and carry on. Sends still go out, and this
    // run counts them (and holds the limit) in memory.
    ShowWarning(QStringLiteral("Не удалось сохранить настройки программы: %1. "
                               "Счётчик сообщений пока не сохраняется.")
                    .arg(e.description()));
    return true;
}

void frmMain::RecordSentMessage()
{
    const SentCount sent = m_dayRecord->RecordSentMessage();
    lblSentSMSCounter->setText(CounterCaption(sent.count));
    // The message went out: the user must not take it for unsent and send it twice.
    if (sent.notStored)
        ShowWarning(
            QStringLiteral("Сообщение отправлено, но его не удалось учесть в счётчике из-за "
                           "ошибки №") +
            QString::number(sent.notStored->number()) + QStringLiteral(" (") +
            sent.notStored->description() + QStringLiteral(")"));
    else if (sent.notConfirmed)
        ShowWarning(
            QStringLiteral("Сообщение отправлено и учтено в счётчике, но диск не подтвердил "
                           "сохранение файла настроек %1 (ошибка №%2): при сбое питания "
                           "оно может остаться неучтённым.")
                .arg(QDir::toNativeSeparators(m_store->fileName()))
                .arg(sent.notConfirmed->number()));
}

// --- Sending ------------------------------------------------------------------------------

void frmMain::ShowWarning(const QString& text)
{
    // During a send, input the exchange held back comes in first (the filter drops it), so
    // that a close request among it reaches the window before the box blocks the window and
    // the system's close would be lost.
    if (m_sending)
        QCoreApplication::processEvents();
    QMessageBox box(QMessageBox::Warning, AppTitle, text, QMessageBox::Ok, this);
    box.exec();
}

void frmMain::cmdSend_Click()
{
    if (m_sending)
        return;
    // A close asked for from here on waits until the send and its last message are done, so
    // that message shows over the window and an accepted message is counted first.
    m_fade->hold();
    const bool allowed = CheckDailyLimitOrWarn();
    if (allowed) {
        EnterSendingState();
        const std::optional<NumberSplit> split = SplitNumber(mskNumber->digits());
        if (split)
            SendSMS(split->head, split->tail, txtEncodedMessageText->toPlainText());
        else
            LeaveSendingState();
    }
    m_fade->release();
    if (allowed)
        emit sendFinished();
}

void frmMain::EnterSendingState()
{
    m_sending = true;
    // Input aimed at this window while the exchange runs is dropped, not queued for later,
    // so nothing typed or clicked meanwhile can start a second send.
    qApp->installEventFilter(this);
    prgSendSMS->setVisible(true);
    prgSendSMS->startAnimation();
    cmdSend->setDisabledPicture(cmdSend->picture());
    cmdSend->setEnabled(false);
    cmdSend->setText(QStringLiteral("Отправка…"));
}

void frmMain::LeaveSendingState()
{
    // Let through, and so drop, whatever input arrived while the window waited.
    QCoreApplication::processEvents();
    qApp->removeEventFilter(this);
    cmdSend->setPicture(cmdSend->disabledPicture());
    cmdSend->setDisabledPicture(m_logos[0]);
    cmdSend->setEnabled(true);
    cmdSend->setText(QStringLiteral("Отправить"));
    prgSendSMS->setVisible(false);
    prgSendSMS->stopAnimation();
    m_sending = false;
}

bool frmMain::eventFilter(QObject* watched, QEvent* e)
{
    if (m_sending && watched->isWidgetType()) {
        switch (e->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Wheel:
        case QEvent::ShortcutOverride:
        case QEvent::ContextMenu:
        case QEvent::Drop:
            if (static_cast<QWidget*>(watched)->window() == this)
                return true;
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, e);
}

void frmMain::SendSMS(qint32 NumberHead, qint32 NumberTail, const QString& text)
{
    // One keeper of connections for the version text and the gateway, made on the first send
    // so that start-up does not pay for it.
    if (!m_network)
        m_network = new ConnectionKeeper(this);
    // The gateway's connection opens while the version text loads; nothing goes on it unless
    // the check passes.
    if (!m_preconnect)
        m_preconnect = std::make_unique<Preconnect>(m_network, m_settings.gatewayHosts);
    m_preconnect->setConnectMs(m_timeouts[0]);
    m_preconnect->open(NumberHead, NumberTail);
    if (!m_versionGate)
        m_versionGate = std::make_unique<VersionGate>(m_settings.homeSite, m_network);
    m_versionGate->setTimeouts({m_timeouts[0], m_timeouts[1], m_timeouts[2], m_timeouts[3]});
    if (!m_versionGate->CheckVersion()) {
        LeaveSendingState();
        ShowWarning(QStringLiteral("Извините, данная версия программы больше не поддерживается.\r\n"
                                   "Вы можете скачать последнюю версию Quillbox с сайта\r\n") +
                    m_settings.downloadSite);
        return;
    }

    try {
        const int code = DetectOperator(NumberHead, NumberTail);
        const QString digits = QStringLiteral("%1%2")
                                   .arg(NumberHead, 6, 10, QLatin1Char('0'))
                                   .arg(NumberTail, 4, 10, QLatin1Char('0'));
        const std::optional<GatewayRequest> request =
            BuildGatewayRequest(code, digits, text, m_clock(), m_settings.gatewayHosts);
        if (request) {
            if (!m_request)
                m_request = std::make_unique<HttpRequest>(m_network);
            m_request->setTimeouts({m_timeouts[0], m_timeouts[1], m_timeouts[2], m_timeouts[3]});
            // The status decides; nothing of the gateway's page is ever looked at.
            m_request->setBodyLimit(0);
            m_request->Open("POST", request->url);
            m_request->SetRequestHeader("Content-Type", "application/x-www-form-urlencoded");
            m_request->Send(request->body);
            m_request->WaitForResponse();
            if (m_request->Status() == 200)
                RecordSentMessage();
            else
                ShowWarning(QStringLiteral("Не удалось отправить сообщение из-за проблем с внешним "
                                           "сервером. Повторите попытку позже"));
        }
    } catch (const QuillboxError& e) {
        if (e.number() == ErrorNumber::NameNotResolved)
            ShowWarning(QStringLiteral("Не удалось отправить сообщение. Вероятно Вы не подключены "
                                       "к интернету или произошел сбой"));
        else
            ShowWarning(
                QStringLiteral("Не удалось отправить сообщение из-за неизвестной ошибки №") +
                QString::number(e.number()) + QStringLiteral(" (") + e.description() +
                QStringLiteral(")"));
    }
    // The gateway's answer went with Send; the usage page may still be loading, in the
    // background, until its own bound, the next send or the window's close.
    LeaveSendingState();
}
