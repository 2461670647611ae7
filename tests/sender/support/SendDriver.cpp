/*
 * Drives one main window by looking up its child widgets by object name, then reads the outcome
 * from a label and from process-wide exchange counts. The settings store is wiped before the
 * window is built and again after it is destroyed, so a day record cannot pass from one driver to
 * the next.
 */
#include "SendDriver.h"

#include "message/VersionGate.h"
#include "net/HttpExchange.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include "ui/controls/MaskedEdit.h"
#include "ui/controls/PictureButton.h"
#include "ui/frmMain.h"

SendDriver::SendDriver(const SenderSettings& settings)
{
    QSettings(QStringLiteral("Quillbox"), QStringLiteral("Quillbox")).clear();
    m_window = std::make_unique<frmMain>(
        settings, [] { return QDateTime(QDate(2026, 12, 16), QTime(14, 30)); });
    m_window->Load();
}

SendDriver::~SendDriver()
{
    // The window goes first, so that anything it stores while closing is wiped too.
    m_window.reset();
    QSettings(QStringLiteral("Quillbox"), QStringLiteral("Quillbox")).clear();
}

bool SendDriver::send(const QString& digits, const QString& message, int timeoutMs)
{
    auto* number = m_window->findChild<MaskedEdit*>(QStringLiteral("mskNumber"));
    number->clear();
    number->setFocus();
    QTest::keyClicks(number, digits);
    m_window->findChild<QPlainTextEdit*>(QStringLiteral("txtMessageText"))->setPlainText(message);
    // The spy must exist before the click: sendFinished may already fire inside click(), and
    // wait() alone would miss it.
    QSignalSpy finished(m_window.get(), &frmMain::sendFinished);
    m_window->findChild<PictureButton*>(QStringLiteral("cmdSend"))->click();
    return finished.count() > 0 || finished.wait(timeoutMs);
}

QString SendDriver::counter() const
{
    return m_window->findChild<QLabel*>(QStringLiteral("lblSentSMSCounter"))->text();
}

int SendDriver::liveExchanges() const
{
    return HttpExchange::Live() - VersionGate::UsagePagesAlive();
}

int SendDriver::usagePagesAlive() const
{
    return VersionGate::UsagePagesAlive();
}
