#pragma once

// The updater's one window. Form_Load reads the installation folder the sender recorded
// in the settings store and refuses to go on without one; the Update button hands the two
// folders to UpdateSequence, which does all the file work, and reports what it returns.
// The window ends the program by emitting programEnded(); main() turns that into quit().

#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

class frmMain : public QWidget {
    Q_OBJECT
public:
    // The updater folder holds the payloads; the download site is named when no
    // installation is found.
    explicit frmMain(QWidget* parent = nullptr);
    frmMain(QString updaterFolder, QString downloadSite, QWidget* parent = nullptr);

    // The start check, run before the window is shown. False when no installation is
    // recorded: the user has been told and the program ends without showing the window.
    bool Form_Load();

    bool hasEnded() const { return m_ended; }

signals:
    void programEnded();

private:
    void xpcmdUpdate_Click();
    void endProgram();

    QString m_updaterFolder;
    QString m_downloadSite;
    bool m_ended = false;

    QLabel* XPStaticLabel1 = nullptr;
    QLabel* XPStaticLabel2 = nullptr;
    QLineEdit* xptxtPath = nullptr;
    QPushButton* xpcmdUpdate = nullptr;
};
