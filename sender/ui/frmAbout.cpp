/*
 * Builds the modal About window from controls at fixed places over a background picture, and
 * routes its closing through a fade. OK and Escape only start the fade-out; when the fade then
 * closes the window, closeEvent lets that close through and ends the dialog with done. A close
 * from the title bar is first refused and turned into the same fade-out, so exec returns only
 * after the fade. The two picture buttons open the addresses held in the window's own copy of the
 * settings.
 */
#include "ui/frmAbout.h"

#include "Assets.h"
#include "ui/Fonts.h"
#include "ui/WindowFade.h"
#include "ui/controls/PictureButton.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QUrl>

namespace {
// Converts at 15 twips to the pixel, dropping any remainder: the OK button's 5520, 6210, 675, 435
// become x 368, y 414, width 45, height 29.
QRect Twips(int left, int top, int width, int height)
{
    return QRect(left / 15, top / 15, width / 15, height / 15);
}

// Draws a button without its focus rectangle.
class NoFocusRectStyle : public QProxyStyle {
public:
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override
    {
        if (element == PE_FrameFocusRect)
            return;
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
};

// Makes a label that lies over the background picture, so it must not fill its own rectangle.
// QLabel draws plain text in the palette's WindowText colour, which is why the colour is set
// there. The object name matters too: the constructor looks labels up by it.
QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, const QRect& geometry,
                  const QColor& color)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    label->setGeometry(geometry);
    label->setFont(SansSerifFont(true));
    label->setAttribute(Qt::WA_TranslucentBackground);
    label->setAutoFillBackground(false);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}
} // namespace

frmAbout::frmAbout(const SenderSettings& settings, QWidget* parent)
    : QDialog(parent), m_settings(settings)
{
    InstallFontSubstitutes();
    LoadAssets();
    setObjectName(QStringLiteral("frmAbout"));
    setWindowTitle(QStringLiteral("О программе Quillbox"));
    // A fixed dialog: no minimise or maximise box; owned by the main window, so no taskbar entry.
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setModal(true);
    m_background = QPixmap(QStringLiteral(":/about/background.jpg"));
    // 426 by 467 pixels.
    setFixedSize(6390 / 15, 7005 / 15);
    setFont(SansSerifFont());

    auto* Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(Twips(120, 150, 480, 480));
    Image1->setPixmap(QIcon(QStringLiteral(":/icons/quillbox-32.png")).pixmap(QSize(32, 32)));
    Image1->setAccessibleName(QStringLiteral("Quillbox"));

    const QColor blue(0, 0, 255);
    MakeLabel(this, "lblTitle", QStringLiteral("Название приложения: Quillbox"),
              Twips(810, 150, 3885, 300), blue);
    MakeLabel(this, "lblVersion", QStringLiteral("Версия: 4.0 SE beta 0"),
              Twips(810, 420, 3885, 225), blue);
    QLabel* lblDescription = MakeLabel(
        this, "lblDescription",
        QStringLiteral("Описание приложения: Quillbox позволит Вам с ПК, подключенного к сети "
                       "Интернет, отправлять короткие текстовые сообщения  (SMS) абонентам "
                       "компаний СМАРТС, МСС-Поволжье и МТС-Самара"),
        Twips(810, 690, 5325, 840), blue);
    lblDescription->setWordWrap(true);
    lblDescription->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    // The two address labels are kept hidden: the window never shows an address.
    const QColor magenta(255, 0, 255);
    for (QLabel* link :
         {MakeLabel(this, "lblWWW", m_settings.homeSite, Twips(810, 3150, 2100, 195), magenta),
          MakeLabel(this, "lblEMail", m_settings.contactEmail, Twips(810, 3360, 1695, 225),
                    magenta)}) {
        QFont f = link->font();
        f.setUnderline(true);
        link->setFont(f);
        link->setCursor(Qt::PointingHandCursor);
        link->setVisible(false);
    }
    // The loop's pointers are out of scope here, so the labels are found again by object name. The
    // names must match those given above, since findChild returns null for an unknown one and the
    // result is used unchecked.
    findChild<QLabel*>(QStringLiteral("lblWWW"))
        ->setToolTip(QStringLiteral("Щелкните здесь для открытия моего сайта"));
    findChild<QLabel*>(QStringLiteral("lblEMail"))
        ->setToolTip(QStringLiteral("Щелкните здесь для отправки мне письма"));

    // An etched separator: a grey line with a white one beneath.
    auto* Line1 = new QFrame(this);
    Line1->setObjectName(QStringLiteral("Line1"));
    Line1->setGeometry(90 / 15, 6000 / 15, (6210 - 90) / 15, 2);
    Line1->setFrameShape(QFrame::HLine);
    Line1->setFrameShadow(QFrame::Sunken);
    QPalette linePalette = Line1->palette();
    // A sunken line is drawn with the Dark role above and the Light role below.
    linePalette.setColor(QPalette::Dark, QColor(128, 128, 128));
    linePalette.setColor(QPalette::Light, QColor(255, 255, 255));
    Line1->setPalette(linePalette);

    QLabel* lblDisclaimer =
        MakeLabel(this, "lblDisclaimer", QString(), Twips(90, 6060, 4800, 855), blue);
    lblDisclaimer->setWordWrap(true);

    auto* cmdIE = new PictureButton(QString(), this);
    cmdIE->setObjectName(QStringLiteral("cmdIE"));
    cmdIE->setGeometry(Twips(870, 1620, 375, 375));
    cmdIE->setPicture(QIcon(QStringLiteral(":/icons/web.png")));
    // With no caption on the button, this name is what a screen reader announces.
    cmdIE->setAccessibleName(QStringLiteral("Открыть сайт Quillbox"));
    cmdIE->setToolTip(QStringLiteral("Открыть сайт Quillbox"));
    cmdIE->setFlat(true);

    auto* cmdMail = new PictureButton(QString(), this);
    cmdMail->setObjectName(QStringLiteral("cmdMail"));
    cmdMail->setGeometry(Twips(1290, 1620, 375, 375));
    cmdMail->setPicture(QIcon(QStringLiteral(":/icons/mail.png")));
    cmdMail->setAccessibleName(QStringLiteral("Написать письмо автору"));
    cmdMail->setToolTip(QStringLiteral("Написать письмо автору"));
    cmdMail->setFlat(true);

    auto* cmdOK = new QPushButton(QStringLiteral(" OK "), this);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdOK->setGeometry(Twips(5520, 6210, 675, 435));
    cmdOK->setFont(SansSerifFont());
    auto* noFocusRect = new NoFocusRectStyle;
    // setStyle does not take ownership, so the style is made a child of the button and is deleted
    // with it.
    noFocusRect->setParent(cmdOK);
    cmdOK->setStyle(noFocusRect);
    cmdOK->setDefault(true);

    // Tab goes from OK to the site button and then to mail; without these calls it would follow
    // the order of creation, with OK last.
    setTabOrder(cmdOK, cmdIE);
    setTabOrder(cmdIE, cmdMail);

    connect(cmdIE, &QPushButton::clicked, this, &frmAbout::cmdIE_Click);
    connect(cmdMail, &QPushButton::clicked, this, &frmAbout::cmdMail_Click);
    connect(cmdOK, &QPushButton::clicked, this, &frmAbout::cmdOK_Click);

    // Each opening loads the window afresh, so each opening fades in.
    m_fade = new WindowFade(this);
    // Started before the window is first shown, so it is already invisible when it appears and
    // does not flash up opaque.
    m_fade->startFadeIn();
}

void frmAbout::showEvent(QShowEvent* e)
{
    QDialog::showEvent(e);
    // Centres on the free area of the parent's screen, not over the parent itself. The base
    // handler may place the dialog on its own, so the move has to follow it. With the centre at
    // 960, 520 the top left corner lands at 747, 287.
    const QScreen* screen = parentWidget() ? parentWidget()->screen() : this->screen();
    if (screen)
        move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
    findChild<QPushButton*>(QStringLiteral("cmdOK"))->setFocus();
}

void frmAbout::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // The window colour goes down first, so that any part the picture does not cover is still
    // painted.
    p.fillRect(rect(), palette().window());
    p.drawPixmap(0, 0, m_background);
}

void frmAbout::cmdIE_Click()
{
    QDesktopServices::openUrl(QUrl(m_settings.homeSite));
}

void frmAbout::cmdMail_Click()
{
    QDesktopServices::openUrl(
        QUrl(QStringLiteral("mailto:") + m_settings.contactEmail + QStringLiteral("?subject=Quillbox")));
}

void frmAbout::cmdOK_Click()
{
    m_fade->startFadeOut();
}

void frmAbout::reject()
{
    // The base reject is not called, as it would end the dialog at once without a fade. The dialog
    // stays in exec until closeEvent reaches done.
    m_fade->startFadeOut();
}

void frmAbout::closeEvent(QCloseEvent* e)
{
    // The base closeEvent is left out because it calls reject, which here would start another
    // fade-out. The result is Accepted however the window was closed, so it tells the caller
    // nothing about the way out.
    if (m_fade->closeRequest(e))
        done(QDialog::Accepted);
}
