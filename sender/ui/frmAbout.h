#pragma once

#include "store/SenderSettings.h"

#include <QDialog>
#include <QPixmap>

class PictureButton;
class QLabel;
class QPushButton;
class WindowFade;

// The About window: modal, faded in on opening and out on closing like the main window.
class frmAbout : public QDialog {
    Q_OBJECT
public:
    explicit frmAbout(const SenderSettings& settings, QWidget* parent = nullptr);

    WindowFade* fade() const { return m_fade; }

public slots:
    // Escape counts as a close request: it fades the window out.
    void reject() override;

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    void cmdIE_Click();
    void cmdMail_Click();
    void cmdOK_Click();

    SenderSettings m_settings;
    QPixmap m_background;
    WindowFade* m_fade;
};
