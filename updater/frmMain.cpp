#include "frmMain.h"

#include "QuillboxConfig.h"
#include "UpdateSequence.h"

#include <QCoreApplication>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <utility>

namespace {

// Layout is given in twips, 15 to a pixel at 96 dots per inch.
int px(int twips)
{
    return qRound(twips / 15.0);
}

QRect twipsRect(int left, int top, int width, int height)
{
    return QRect(px(left), px(top), px(width), px(height));
}

// The store the sender writes: the folder it runs from, under Settings/Path. Only the user's
// own file counts, as for the sender: a folder named in a system-wide file (or the user's
// file for all of the maker's programs) is not an installation this user has run.
QString recordedInstallationFolder()
{
    QSettings store(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Quillbox"),
                    QStringLiteral("Quillbox"));
    store.setFallbacksEnabled(false);
    return store.value(QStringLiteral("Settings/Path"), QStringLiteral("N/A")).toString();
}

const QString updaterTitle = QStringLiteral("QuillboxUpdate");

} // namespace

frmMain::frmMain(QWidget* parent)
    : frmMain(QCoreApplication::applicationDirPath(),
              QString::fromUtf8(QuillboxConfig::DownloadSite), parent)
{
}

frmMain::frmMain(QString updaterFolder, QString downloadSite, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      m_updaterFolder(std::move(updaterFolder)), m_downloadSite(std::move(downloadSite))
{
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("Программа обновления Quillbox"));
    setFixedSize(px(4680), px(2265));

    // MS Sans Serif where it exists; elsewhere a face of similar width, so that the texts
    // fit the boxes laid out for it.
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("Arial")});
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(8.25);
    setFont(font);

    XPStaticLabel1 = new QLabel(
        QStringLiteral("Данный пакет обновит имеющуюся у Вас копию программы Quillbox до версии "
                       "4.0 SE beta 0 (с номерной базой от 21.02.2005). Для обновления "
                       "убедитесь, что программа корректно нашла папку с установленным "
                       "приложением и нажмите кнопку \"Обновить\""),
        this);
    XPStaticLabel1->setObjectName(QStringLiteral("XPStaticLabel1"));
    XPStaticLabel1->setWordWrap(true);
    XPStaticLabel1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    XPStaticLabel1->setGeometry(twipsRect(60, 60, 4575, 1215));

    XPStaticLabel2 = new QLabel(QStringLiteral("Путь:"), this);
    XPStaticLabel2->setObjectName(QStringLiteral("XPStaticLabel2"));
    XPStaticLabel2->setGeometry(twipsRect(60, 1290, 435, 285));

    xptxtPath = new QLineEdit(this);
    xptxtPath->setObjectName(QStringLiteral("xptxtPath"));
    xptxtPath->setReadOnly(true);
    xptxtPath->setGeometry(twipsRect(540, 1290, 4065, 285));
    xptxtPath->setAccessibleName(XPStaticLabel2->text());
    XPStaticLabel2->setBuddy(xptxtPath);

    xpcmdUpdate = new QPushButton(QStringLiteral("Обновить"), this);
    xpcmdUpdate->setObjectName(QStringLiteral("xpcmdUpdate"));
    xpcmdUpdate->setGeometry(twipsRect(1598, 1650, 1485, 525));
    xpcmdUpdate->setAccessibleName(xpcmdUpdate->text());
    connect(xpcmdUpdate, &QPushButton::clicked, this, &frmMain::xpcmdUpdate_Click);

    // The labels sit between them in the tab order but take no focus, as static labels do.
    setTabOrder(xptxtPath, xpcmdUpdate);
}

bool frmMain::Form_Load()
{
    xptxtPath->setText(recordedInstallationFolder());
    if (xptxtPath->text() != QStringLiteral("N/A"))
        return true;

    QMessageBox box(QMessageBox::Critical, QStringLiteral("Программа не обнаружена"),
                    QStringLiteral("На Вашем компьютере не обнаружена программа Quillbox. "
                                   "Обновление невозможно. Установите полную версию приложения, "
                                   "которую можно бесплатно скачать с сайта ") +
                        m_downloadSite,
                    QMessageBox::Ok, this);
    box.exec();
    endProgram();
    return false;
}

void frmMain::xpcmdUpdate_Click()
{
    UpdateSequence sequence(m_updaterFolder, xptxtPath->text());
    const UpdateResult result = sequence.run();
    if (!result.ok) {
        // The window stays, so the user can try again or close it.
        QMessageBox box(QMessageBox::Critical, updaterTitle, result.message, QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText); // folder names are shown as they are, never as markup
        box.exec();
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, updaterTitle,
                    QStringLiteral("Обновление завершено успешно"), QMessageBox::Ok, this);
    box.exec();
    endProgram();
}

void frmMain::endProgram()
{
    m_ended = true;
    emit programEnded();
}
