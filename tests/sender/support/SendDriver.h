#pragma once

#include <QDateTime>
#include <QString>
#include <memory>

#include "ModalBoxWatcher.h"
#include "store/SenderSettings.h"

class frmMain;

// One real main window, driven as a user drives it: a number, a message, a click on Send.
// The day record starts empty in the test's settings store; message boxes are recorded and
// closed by `boxes`.
class SendDriver {
public:
    explicit SendDriver(const SenderSettings& settings);
    ~SendDriver();

    // Types the number and the message, clicks Send and waits (at most timeoutMs) until the
    // send and its last box are over.
    bool send(const QString& digits = QStringLiteral("9271234567"),
              const QString& message = QStringLiteral("hi"), int timeoutMs = 60000);
    QString counter() const; // the caption of lblSentSMSCounter
    // Exchanges of the process still under way, the usage page's apart: the form's and the
    // version text's are over with their send.
    int liveExchanges() const;
    // The usage page's, which load on in the background after the send.
    int usagePagesAlive() const;

    frmMain* window() const { return m_window.get(); }
    ModalBoxWatcher boxes;

private:
    std::unique_ptr<frmMain> m_window;
};
