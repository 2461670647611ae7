// The main window driven as a user drives it: real widgets on the offscreen platform,
// keys typed into the real controls, a real settings file in a temporary folder.
#include "ChildProgram.h"
#include "FileFaults.h"
#include "LoopbackHttpServer.h"
#include "ModalBoxWatcher.h"
#include "QuietOffscreen.h"
#include "SendDriver.h"
#include "StandardTexts.h"
#include "SyncSeam.h"
#include "store/DayRecord.h"
#include "store/RecordCipher.h"
#include "store/SettingsStore.h"
#include "ui/WindowFade.h"
#include "ui/controls/MaskedEdit.h"
#include "ui/controls/PictureButton.h"
#include "ui/controls/StatusPanel.h"
#include "ui/frmMain.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>
#include <QTextStream>

namespace {
// This fixed clock is shared by the windows, the child program and the stored day record. A count
// saved by the parent in closeDuringStartupBox therefore falls on the same day the child reads it,
// whatever the real date is.
QDateTime TestNow()
{
    return QDateTime(QDate(2026, 12, 16), QTime(12, 0));
}

// The size and the pixel ratio are fixed, so two icons can be compared pixel by pixel. Two null
// images would compare equal, so a picture that fails to load ends the run here instead of letting
// a comparison pass.
QImage PictureOf(const QIcon& icon)
{
    const QImage image = icon.pixmap(QSize(16, 16), 1.0).toImage();
    if (image.isNull())
        qFatal("a picture did not load");
    return image;
}
// Types text key by key, Cyrillic included (QTest::keyClicks takes ASCII only).
void TypeText(QWidget* widget, const QString& text)
{
    // Each UTF-16 unit goes out as its own click. The key code stays unknown because the text of
    // the event carries the character.
    for (QChar c : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
}
// The expected side of the picture comparisons. It goes through PictureOf as the button's picture
// does, so both have the same size, and a misspelt name stops the run.
QImage Mark(const char* name)
{
    return PictureOf(QIcon(QStringLiteral(":/marks/%1.png").arg(QLatin1String(name))));
}
} // namespace

// Every test function, and every data row of one, runs between its own init() and cleanup(), so it
// starts with cleared settings and a new window. The _data functions supply the rows that the
// function of the same name fetches by column name. Two tests also start a second window of their
// own: closeDuringStartupBox in a child process, storeRefusalWarnings through SendDriver.
class tst_frmMain : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void layout_data();
    void layout();
    void initialState();
    void tabOrderAndAccessibility();

    void numberTyping_data();
    void numberTyping();
    void numberCompletedThenDeleted();
    void numberPaste_data();
    void numberPaste();
    void numberClickInEmptyFieldStartsAtFirstPosition();

    void messageTyping_data();
    void messageTyping();
    void messageLimit_data();
    void messageLimit();
    void enterIsDiscarded();
    void pastedBreaksAndTabs_data();
    void pastedBreaksAndTabs();
    void hugePaste();

    void statusPanelPressAndRelease();
    void standardTextsAreRussian();

    void closeDuringStartupBox_data();
    void closeDuringStartupBox();
    void storeRefusalWarnings_data();
    void storeRefusalWarnings();

private:
    // Owned by the fixture: made in init() and deleted in cleanup(). child() searches this window
    // and no other.
    frmMain* m_window = nullptr;
    template <typename T> T* child(const char* name)
    {
        // The search matches both the object name and the type, so asking for QWidget accepts a
        // control of any class. A missing control ends the run, which lets callers use the result
        // without a null check.
        T* w = m_window->findChild<T*>(QLatin1String(name));
        if (!w)
            qFatal("no control %s", name);
        return w;
    }
    void typeNumber(const QString& digits);
};

void tst_frmMain::initTestCase()
{
    // Test mode belongs to the process and points the standard paths away from the user's own
    // folders. It has to be on before the first settings object is made, and the child program
    // must switch it on for itself.
    QStandardPaths::setTestModeEnabled(true);
    SilenceOpacityWarnings();
}

void tst_frmMain::init()
{
    // The temporary object writes the cleared state out when it is destroyed at the end of this
    // statement. The window built below therefore cannot pick up a message count left by an
    // earlier row.
    QSettings(QStringLiteral("Quillbox"), QStringLiteral("Quillbox")).clear();
    SenderSettings settings = SenderSettings::builtIn();
    m_window = new frmMain(settings, TestNow);
    m_window->Load();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
}

// Deleting the window also deletes its controls, so a pointer obtained from child() is good only
// within one test row.
void tst_frmMain::cleanup()
{
    delete m_window;
    m_window = nullptr;
}

// Callers pass the number without the country code, because the mask shows its own "+7". Ten
// digits complete it: 9271234567 gives "+7 (927) 123-45-67".
void tst_frmMain::typeNumber(const QString& digits)
{
    auto* field = child<MaskedEdit>("mskNumber");
    field->setFocus();
    QTest::keyClicks(field, digits);
}

void tst_frmMain::layout_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("pixels");
    // Twips / 15.
    QTest::newRow("lblAppName") << "lblAppName" << QRect(0, 0, 25, 235);
    QTest::newRow("lblNumberPrompt") << "lblNumberPrompt" << QRect(30, 10, 94, 14);
    QTest::newRow("mskNumber") << "mskNumber" << QRect(126, 6, 103, 21);
    QTest::newRow("lblMessagePrompt") << "lblMessagePrompt" << QRect(30, 36, 181, 15);
    QTest::newRow("txtMessageText") << "txtMessageText" << QRect(36, 54, 191, 75);
    QTest::newRow("txtEncodedMessageText") << "txtEncodedMessageText" << QRect(36, 130, 191, 81);
    QTest::newRow("cmdSend") << "cmdSend" << QRect(234, 6, 87, 29);
    QTest::newRow("cmdAbout") << "cmdAbout" << QRect(234, 42, 87, 29);
    QTest::newRow("prgSendSMS") << "prgSendSMS" << QRect(234, 80, 87, 13);
    QTest::newRow("Picture1") << "Picture1" << QRect(234, 98, 89, 49);
    QTest::newRow("WebBrowser") << "WebBrowser" << QRect(228, 182, 89, 29);
    QTest::newRow("lblSentSMSCounter") << "lblSentSMSCounter" << QRect(32, 216, 280, 14);
    // 235 + 21 = 256 and the width is 326, so the bar fills the bottom edge of the 326 x 256
    // window that initialState() expects. lblAppName, 235 high, ends where the bar begins.
    QTest::newRow("sbStatus") << "sbStatus" << QRect(0, 235, 326, 21);
}

void tst_frmMain::layout()
{
    QFETCH(QString, name);
    QFETCH(QRect, pixels);
    // The control is looked up as a plain QWidget so that one test serves all the classes in the
    // table. geometry() is relative to the parent widget and holds for hidden controls too, such
    // as prgSendSMS.
    QCOMPARE(child<QWidget>(name.toLatin1().constData())->geometry(), pixels);
}

void tst_frmMain::initialState()
{
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Quillbox 4.0 SE beta 0"));
    QCOMPARE(m_window->size(), QSize(326, 256));
    // Equal minimum and maximum sizes mean that the user cannot resize the window, which suits
    // controls placed at fixed pixels.
    QCOMPARE(m_window->minimumSize(), m_window->maximumSize());
    QVERIFY(m_window->windowFlags() & Qt::WindowMinimizeButtonHint);
    QVERIFY(!(m_window->windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(!m_window->windowIcon().isNull());

    QCOMPARE(child<QLabel>("lblNumberPrompt")->text(), QStringLiteral("Номер абонента:"));
    QCOMPARE(child<MaskedEdit>("mskNumber")->displayText(), QStringLiteral("+7 (___) ___-__-__"));
    // 18 is the length of the whole mask "+7 (___) ___-__-__", its fixed characters included, not
    // the number of digits.
    QCOMPARE(child<MaskedEdit>("mskNumber")->maxLength(), 18);
    QCOMPARE(child<QLabel>("lblMessagePrompt")->text(),
             QStringLiteral("Ваше сообщение (0 символов):"));
    QVERIFY(child<QPlainTextEdit>("txtEncodedMessageText")->isReadOnly());
    QCOMPARE(child<QLabel>("lblSentSMSCounter")->text(),
             QStringLiteral("Отправлено сообщений за сегодня: 0"));

    auto* send = child<PictureButton>("cmdSend");
    QCOMPARE(send->text(), QStringLiteral("Отправить"));
    QVERIFY(!send->isEnabled());
    // Send is the default button even while it is disabled; it needs a complete, served number
    // before it can be pressed.
    QVERIFY(send->isDefault());
    QCOMPARE(PictureOf(send->shownPicture()), Mark("na"));
    QCOMPARE(child<PictureButton>("cmdAbout")->text(), QStringLiteral("О продукте"));
    // These three have a place in the layout table but stay hidden until something needs them.
    QVERIFY(!child<QWidget>("prgSendSMS")->isVisible());
    QVERIFY(!child<QWidget>("Picture1")->isVisible());
    QVERIFY(!child<QWidget>("WebBrowser")->isVisible());
    QCOMPARE(child<StatusPanel>("sbStatus")->panelText(1),
             QStringLiteral("Номерная база: 21.02.2005"));
    // All the logos share one object name, so child() would return just one of them;
    // findChildren() collects the whole set.
    const QList<QLabel*> logos =
        m_window->findChildren<QLabel*>(QStringLiteral("imgOperatorLogos"));
    QCOMPARE(logos.size(), 8);
    for (QLabel* logo : logos)
        QVERIFY(!logo->pixmap().isNull());
    // What the user sees: the disabled button draws the no-network mark.
    QImage drawn(send->size(), QImage::Format_ARGB32);
    send->render(&drawn);
    int redPixels = 0; // the mark is red letters; nothing else on the button is red
    for (int y = 0; y < drawn.height(); ++y)
        for (int x = 0; x < drawn.width(); ++x) {
            const QRgb p = drawn.pixel(x, y);
            // The comparison adds 1 for a red pixel and 0 for any other. A pixel of (200, 60, 60)
            // counts; a light grey (200, 200, 200) does not, because its green and blue are too
            // high.
            redPixels += qRed(p) > 180 && qGreen(p) < 90 && qBlue(p) < 90;
        }
    const bool found = redPixels >= 6;
    QVERIFY2(found, "the no-network mark is drawn on the Send button");

    // The window starts invisible and is made opaque by its fade-in.
    QTRY_COMPARE(m_window->windowOpacity(), 1.0);
    // Nothing in this test has set the focus, so this shows that the window itself starts in the
    // number field, ready for typing.
    QCOMPARE(QApplication::focusWidget(), child<QWidget>("mskNumber"));
}

void tst_frmMain::tabOrderAndAccessibility()
{
    const QStringList expected{"mskNumber", "txtMessageText", "txtEncodedMessageText",
                               "cmdSend",   "cmdAbout",       "sbStatus"};
    // cmdSend is disabled at start, so Tab passes over it; enable it with a served number.
    typeNumber(QStringLiteral("9271234567"));
    // Typing has already put the focus here, but the walk states its starting point so that it
    // does not depend on what typeNumber() does.
    child<QWidget>("mskNumber")->setFocus();
    QStringList seen{QApplication::focusWidget()->objectName()};
    // The list already holds the starting control, so the loop begins at 1: five presses of Tab
    // give the six expected names.
    for (int i = 1; i < expected.size(); ++i) {
        // The key goes to whichever control has the focus at that moment, so each press continues
        // from the last. Both text boxes must pass Tab on instead of keeping it as a character.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        seen << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(seen, expected);

    for (const char* name :
         {"mskNumber", "txtMessageText", "txtEncodedMessageText", "cmdSend", "cmdAbout",
          "lblAppName", "lblNumberPrompt", "lblMessagePrompt", "lblSentSMSCounter", "sbStatus"}) {
        // The name is what a screen reader announces. The query can return null, so the pointer is
        // tested before it is used.
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(child<QWidget>(name));
        QVERIFY2(iface && !iface->text(QAccessible::Name).isEmpty(), name);
    }
    QCOMPARE(QAccessible::queryAccessibleInterface(child<QWidget>("lblAppName"))
                 ->text(QAccessible::Name),
             QStringLiteral("Quillbox 4.0 SE beta 0"));
}

// The rows cover both conditions for sending: all ten digits present, and a number that belongs to
// a known network. Where either fails, the button stays disabled and shows the "na" mark.
void tst_frmMain::numberTyping_data()
{
    QTest::addColumn<QString>("digits");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("mark");
    QTest::newRow("nine digits") << "927123456" << false << "na";
    QTest::newRow("code 1") << "9022410000" << true << "smarts";
    QTest::newRow("code 2") << "9271234567" << true << "megafon";
    QTest::newRow("code 3") << "9170000000" << true << "mts";
    QTest::newRow("code 4") << "9043001234" << true << "tele2";
    QTest::newRow("code 5") << "9176001234" << true << "mts";
    QTest::newRow("code 6") << "9185991234" << true << "mts";
    // This row and the next are the two ends of one block of ten thousand numbers, 927290-0000 to
    // 927290-9999, where an error of one in a range check would show.
    QTest::newRow("927290 tail 00-00") << "9272900000" << true << "megafon";
    QTest::newRow("927290 tail 99-99") << "9272909999" << true << "megafon";
    // Ten digits, so the number is complete, but no network has it. This separates "not served"
    // from the "nine digits" row.
    QTest::newRow("not served") << "8121234567" << false << "na";
    // 904 300 in the "code 4" row is served while 904 719 is not, so the three-digit code alone
    // does not decide; the digits after it count too.
    QTest::newRow("gap") << "9047191234" << false << "na";
}

void tst_frmMain::numberTyping()
{
    QFETCH(QString, digits);
    QFETCH(bool, enabled);
    QFETCH(QString, mark);
    typeNumber(digits);
    auto* send = child<PictureButton>("cmdSend");
    // digits() leaves out the mask's own "+7", so it must give back exactly what was typed.
    QCOMPARE(child<MaskedEdit>("mskNumber")->digits(), digits);
    QCOMPARE(send->isEnabled(), enabled);
    QCOMPARE(PictureOf(send->shownPicture()), Mark(mark.toLatin1().constData()));
}

void tst_frmMain::numberCompletedThenDeleted()
{
    auto* field = child<MaskedEdit>("mskNumber");
    auto* send = child<PictureButton>("cmdSend");
    typeNumber(QStringLiteral("927123456"));
    QCOMPARE(field->displayText(), QStringLiteral("+7 (927) 123-45-6_"));
    QVERIFY(!send->isEnabled());
    // The tenth digit completes the number, and the button must react to that very key press.
    QTest::keyClick(field, Qt::Key_7);
    QVERIFY(send->isEnabled());
    QCOMPARE(PictureOf(send->picture()), Mark("megafon"));

    // A digit deleted in the middle leaves a hole: the number is no longer complete.
    field->setCursorPosition(11);
    // Position 11 lies between the 2 and the 3 of "123", so Backspace removes the 2. The digits to
    // the right keep their places instead of moving left.
    QTest::keyClick(field, Qt::Key_Backspace);
    QCOMPARE(field->displayText(), QStringLiteral("+7 (927) 1_3-45-67"));
    // digits() skips the hole and returns nine digits run together. The string alone does not tell
    // where the gap is.
    QCOMPARE(field->digits(), QStringLiteral("927134567"));
    QVERIFY(!send->isEnabled());
    QCOMPARE(PictureOf(send->shownPicture()), Mark("na"));
    // Both pictures are checked, so the operator's mark must be gone from the button itself and
    // not merely covered while the button is disabled.
    QCOMPARE(PictureOf(send->picture()), Mark("na"));
}

// In these rows, eleven digits that begin with 7 or 8 lose the first one, and ten digits are taken
// whole. The result must not depend on where the cursor stood before the paste.
void tst_frmMain::numberPaste_data()
{
    QTest::addColumn<QString>("clipboard");
    QTest::addColumn<bool>("fromStart"); // Home pressed first: the cursor stands before "+7"
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("sendable"); // no network of the plan has numbers in 7xx
    QTest::newRow("international") << "+7 927 123-45-67" << false << "+7 (927) 123-45-67" << true;
    // The leading 8 is dropped: 89271234567 becomes 9271234567, and the mask supplies the +7.
    QTest::newRow("trunk prefix") << "89271234567" << false << "+7 (927) 123-45-67" << true;
    QTest::newRow("ten digits") << "9271234567" << false << "+7 (927) 123-45-67" << true;
    QTest::newRow("masked form") << "+7 (927) 123-45-67" << false << "+7 (927) 123-45-67" << true;
    // Text without a single digit leaves the empty mask as it was.
    QTest::newRow("no digits") << "привет" << false << "+7 (___) ___-__-__" << false;
    // The mask's own 7 must not swallow a first digit 7.
    QTest::newRow("ten digits beginning with 7")
        << "7912345678" << false << "+7 (791) 234-56-78" << false;
    // Only the first 7 is the country code: 77771234567 becomes 7771234567, and the three sevens
    // of the code stay.
    QTest::newRow("international, 7 after +7")
        << "+7 (777) 123-45-67" << false << "+7 (777) 123-45-67" << false;
    QTest::newRow("trunk prefix, then 7")
        << "87012345678" << false << "+7 (701) 234-56-78" << false;
    QTest::newRow("ten digits beginning with 7, from the start")
        << "7912345678" << true << "+7 (791) 234-56-78" << false;
    // Two digits are too few to contain a country code, so the 7 is kept as the first digit of the
    // number and the rest stays blank.
    QTest::newRow("part beginning with 7") << "79" << false << "+7 (79_) ___-__-__" << false;
    QTest::newRow("part beginning with 7, from the start")
        << "79" << true << "+7 (79_) ___-__-__" << false;
}

void tst_frmMain::numberPaste()
{
    QFETCH(QString, clipboard);
    QFETCH(bool, fromStart);
    QFETCH(QString, shown);
    QFETCH(bool, sendable);
    auto* field = child<MaskedEdit>("mskNumber");
    QApplication::clipboard()->setText(clipboard);
    field->setFocus();
    if (fromStart)
        QTest::keyClick(field, Qt::Key_Home);
    // The platform's own paste shortcut is sent as keys, so the text takes the same way into the
    // field as when a user pastes it.
    QTest::keySequence(field, QKeySequence::Paste);
    QCOMPARE(field->displayText(), shown);
    QCOMPARE(child<PictureButton>("cmdSend")->isEnabled(), sendable);
}

void tst_frmMain::numberClickInEmptyFieldStartsAtFirstPosition()
{
    auto* field = child<MaskedEdit>("mskNumber");
    // The focus is moved away first, so that the click below is what brings it to the number
    // field.
    child<QWidget>("txtMessageText")->setFocus();
    // A click near the right end of the empty field still types from the left.
    QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(field->width() - 5, field->height() / 2));
    // Position 4 comes right after "+7 (", at the first blank of the mask.
    QCOMPARE(field->cursorPosition(), 4);
    QTest::keyClicks(field, QStringLiteral("927"));
    QCOMPARE(field->displayText(), QStringLiteral("+7 (927) ___-__-__"));
}

// One typed letter can give several encoded ones, and a capital gives capitals throughout: "Щука"
// has four letters and "SCHuka" six. A character outside the allowed set becomes "?", as the last
// row shows for the number sign, the brackets and the tilde.
void tst_frmMain::messageTyping_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("encoded");
    QTest::newRow("greeting") << "Привет, мир!"
                              << "Privet, mir!";
    QTest::newRow("capital digraph") << "Щука"
                                     << "SCHuka";
    QTest::newRow("hard sign") << "объём"
                               << "ob'em";
    QTest::newRow("ascii") << "Hello, world! 2+2=4?"
                           << "Hello, world! 2+2=4?";
    QTest::newRow("outside the set") << "№5 [x] a~b"
                                     << "?5 ?x? a?b";
}

void tst_frmMain::messageTyping()
{
    QFETCH(QString, typed);
    QFETCH(QString, encoded);
    auto* box = child<QPlainTextEdit>("txtMessageText");
    box->setFocus();
    TypeText(box, typed);
    QCOMPARE(child<QPlainTextEdit>("txtEncodedMessageText")->toPlainText(), encoded);
    // The prompt counts the encoded text, not the typed one: for "Щука" it must say 6, not 4.
    QCOMPARE(child<QLabel>("lblMessagePrompt")->text(),
             QStringLiteral("Ваше сообщение (%1 символов):").arg(encoded.size()));
}

// The limit is 160 encoded characters. Past it the encoded box shows only the first 160 in red,
// while the prompt goes on counting the full length, so "encoded" and "prompt" differ in the rows
// that are over.
void tst_frmMain::messageLimit_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("encoded");
    QTest::addColumn<int>("prompt");
    QTest::addColumn<bool>("red");
    QTest::newRow("160") << QString(160, u'a') << QString(160, u'a') << 160 << false;
    QTest::newRow("161") << QString(161, u'a') << QString(160, u'a') << 161 << true;
    // 60 letters of three characters each make 180. The cut at 160 falls inside a letter: 53 x 3 =
    // 159, and one "s" of the 54th fills the last place.
    QTest::newRow("sixty shcha") << QString(60, QChar(0x0449))
                                 << QStringLiteral("sch").repeated(53) + u's' << 180 << true;
}

void tst_frmMain::messageLimit()
{
    QFETCH(QString, typed);
    QFETCH(QString, encoded);
    QFETCH(int, prompt);
    QFETCH(bool, red);
    auto* box = child<QPlainTextEdit>("txtMessageText");
    auto* out = child<QPlainTextEdit>("txtEncodedMessageText");
    box->setFocus();
    TypeText(box, typed);
    QCOMPARE(out->toPlainText(), encoded);
    QCOMPARE(child<QLabel>("lblMessagePrompt")->text(),
             QStringLiteral("Ваше сообщение (%1 символов):").arg(prompt));
    // The normal colour is read from the application's palette because it depends on the style and
    // is not a fixed value.
    const QColor windowText = QApplication::palette().color(QPalette::WindowText);
    QCOMPARE(out->palette().color(QPalette::Text), red ? QColor(255, 0, 0) : windowText);

    // Deleting back under the limit brings back the whole text in the window-text colour.
    while (box->toPlainText().size() > 0 && out->palette().color(QPalette::Text) != windowText)
        QTest::keyClick(box, Qt::Key_Backspace);
    // The loop above also stops on an empty box, so a colour that never comes back fails the test
    // instead of hanging it. From 161 letters one deletion is enough; from sixty shcha it takes
    // seven, since 53 letters give 159 characters.
    QVERIFY(out->toPlainText().size() <= 160);
    QCOMPARE(out->palette().color(QPalette::Text), windowText);
}

// Return, Enter on the keypad and Shift+Return are tried separately because they reach the box as
// different key events; with Shift, Qt's editor would otherwise insert a line separator. The "c"
// typed afterwards must follow "ab" directly.
void tst_frmMain::enterIsDiscarded()
{
    auto* box = child<QPlainTextEdit>("txtMessageText");
    box->setFocus();
    QTest::keyClicks(box, QStringLiteral("ab"));
    QTest::keyClick(box, Qt::Key_Return);
    QTest::keyClick(box, Qt::Key_Enter, Qt::KeypadModifier);
    QTest::keyClick(box, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(box, QStringLiteral("c"));
    QCOMPARE(box->toPlainText(), QStringLiteral("abc"));
    QCOMPARE(child<QPlainTextEdit>("txtEncodedMessageText")->toPlainText(), QStringLiteral("abc"));
    // Tab moves along the tab order instead of typing.
    QTest::keyClick(box, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("txtEncodedMessageText"));
}

// Enter is discarded when typed, but a paste can still bring a break into the box. Each break is
// encoded as two marks, whether the clipboard held CR LF or a lone LF; a tab or a non-breaking
// space gives one.
void tst_frmMain::pastedBreaksAndTabs_data()
{
    QTest::addColumn<QString>("clipboard");
    QTest::addColumn<QString>("encoded");
    QTest::newRow("CR LF") << "a\r\nb"
                           << "a??b";
    QTest::newRow("LF") << "a\nb"
                        << "a??b";
    QTest::newRow("tab") << "a\tb"
                         << "a?b";
    QTest::newRow("non-breaking space") << QStringLiteral("a\u00a0b") << "a?b";
    // This emoji lies outside the basic plane and takes two UTF-16 units, so it is replaced by two
    // marks, not one.
    QTest::newRow("emoji") << QStringLiteral("a\U0001F600") << "a??";
}

void tst_frmMain::pastedBreaksAndTabs()
{
    QFETCH(QString, clipboard);
    QFETCH(QString, encoded);
    auto* box = child<QPlainTextEdit>("txtMessageText");
    box->setFocus();
    QApplication::clipboard()->setText(clipboard);
    QTest::keySequence(box, QKeySequence::Paste);
    QCOMPARE(child<QPlainTextEdit>("txtEncodedMessageText")->toPlainText(), encoded);
}

void tst_frmMain::hugePaste()
{
    // A million characters in 10,000 lines (one huge line costs Qt's own layout seconds under
    // the sanitizers; the handler's cost is the same either way). Each line gives 198 letters
    // and its break "??".
    auto* box = child<QPlainTextEdit>("txtMessageText");
    box->setFocus();
    QApplication::clipboard()->setText((QString(99, QChar(0x0436)) + u'\n').repeated(10'000));
    QTest::keySequence(box, QKeySequence::Paste);
    // The first line alone gives 198 letters, so the 160 that are shown are 80 times "zh" and
    // contain no break.
    QCOMPARE(child<QPlainTextEdit>("txtEncodedMessageText")->toPlainText(),
             QStringLiteral("zh").repeated(80));
    // Each line counts 99 x 2 + 2 = 200, and 10,000 lines make 2,000,000. The newline that ends
    // the last line is counted as well.
    QCOMPARE(child<QLabel>("lblMessagePrompt")->text(),
             QStringLiteral("Ваше сообщение (2000000 символов):"));
    QCOMPARE(child<QPlainTextEdit>("txtEncodedMessageText")->palette().color(QPalette::Text),
             QColor(255, 0, 0));
}

// The message about updates lasts only while the mouse button is held down on the panel; releasing
// it must bring back the date of the number base.
void tst_frmMain::statusPanelPressAndRelease()
{
    auto* bar = child<StatusPanel>("sbStatus");
    const QPoint inPanel = bar->panelRect(1).center();
    QTest::mousePress(bar, Qt::LeftButton, {}, inPanel);
    QCOMPARE(bar->panelText(1), QStringLiteral("Обновления не доступны"));
    QTest::mouseRelease(bar, Qt::LeftButton, {}, inPanel);
    QCOMPARE(bar->panelText(1), QStringLiteral("Номерная база: 21.02.2005"));
    // Outside the panel nothing happens.
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(bar->width() - 3, bar->height() / 2));
    QCOMPARE(bar->panelText(1), QStringLiteral("Номерная база: 21.02.2005"));
}

void tst_frmMain::standardTextsAreRussian()
{
    QVERIFY(LoadRussianStandardTexts(*qApp));
    // Russian keeps "OK" as it is; the other standard buttons show the translation at work.
    QMessageBox box(QMessageBox::Warning, QStringLiteral("t"), QStringLiteral("t"),
                    QMessageBox::Ok | QMessageBox::Cancel);
    // The ampersand marks the keyboard shortcut in the button's text and is removed before the
    // comparison.
    QCOMPARE(box.button(QMessageBox::Cancel)->text().remove(u'&'), QStringLiteral("Отмена"));
    // The editor hands over a new menu that the caller owns, hence the delete below.
    QMenu* menu = child<QPlainTextEdit>("txtMessageText")->createStandardContextMenu();
    QStringList texts;
    // A menu text can carry its shortcut after a tab, so only the part before the tab is kept:
    // "Копировать\tCtrl+C" becomes "Копировать".
    for (QAction* a : menu->actions())
        texts << a->text().remove(u'&').section(u'\t', 0, 0);
    delete menu;
    for (const char* word : {"Вырезать", "Копировать", "Вставить"})
        QVERIFY2(texts.contains(QString::fromUtf8(word)), qPrintable(texts.join(u'|')));
    // Unlike contains(), which needs a whole entry to match, filter() looks for the word inside
    // the entries.
    QVERIFY2(texts.filter(QStringLiteral("Отменить")).size() >= 1, qPrintable(texts.join(u'|')));
}

// Each row pairs a reason for a box at start-up with a way of asking the program to end while that
// box is still up.
void tst_frmMain::closeDuringStartupBox_data()
{
    QTest::addColumn<QString>("store"); // what the start-up check finds
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("box"); // the whole text; {F} stands for the settings file
    const QString limit = QStringLiteral("Вы исчерпали свой лимит отправки SMS-сообщений");
    const QString refused =
        QStringLiteral("Не удалось сохранить настройки программы: Нет доступа на запись к файлу "
                       "настроек {F}. Счётчик сообщений пока не сохраняется.");
    QTest::newRow("limit reached, session end") << "limit"
                                                << "session end" << limit;
    QTest::newRow("limit reached, close") << "limit"
                                          << "close" << limit;
    QTest::newRow("store refuses, session end") << "refused"
                                                << "session end" << refused;
}

// The program as it starts (window, Load, the event loop) runs in a child process, so that
// "the program ended" is something the test can see.
void tst_frmMain::closeDuringStartupBox()
{
    QFETCH(QString, store);
    QFETCH(QString, request);
    QFETCH(QString, box);
    const QString file = SettingsStore().fileName();
    // A failed check returns from the function at once, so the clean-up sits in a guard. A folder
    // left in place of the settings file would stop the following tests from saving.
    const auto restore = qScopeGuard([&] {
        if (QFileInfo(file).isDir())
            QDir(file).removeRecursively();
    });
    if (store == QLatin1String("limit")) {
        SettingsStore settings;
        // The child builds its window from the same built-in settings, so it has the key that
        // reads this record. A count of 10 for the clock's day is what brings up the limit box.
        const RecordCipher cipher(SenderSettings::builtIn().recordKey);
        DayRecord(settings, cipher, TestNow, QStringLiteral("/opt/quillbox"))
            .SaveDayRecord(QStringLiteral("10"));
    } else {
        // The order matters: a folder cannot be created where a file of that name still stands.
        // The folder inside it keeps it from being empty, so it is not easily replaced by a file.
        QFile::remove(file);
        QVERIFY(QDir().mkpath(file + QStringLiteral("/blocked")));
    }

    QProcess program;
    // The test starts its own executable again; main() sees the switch and runs
    // RunStartupProgram() instead of the tests.
    program.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--startup-program"), request});
    const auto stop = qScopeGuard([&] {
        program.kill();
        program.waitForFinished(5000);
    });
    QVERIFY(program.waitForStarted(10000));
    // A blocking wait is enough because the child needs nothing from this process. The Boolean is
    // kept so that the output can be read first and shown if the child is still running.
    const bool ended = program.waitForFinished(30000);
    const QString seen = QString::fromUtf8(program.readAllStandardOutput());
    QVERIFY2(ended, qPrintable(QStringLiteral("the program went on after the box:\n") + seen));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(program.exitCode() == 0,
             qPrintable(seen + QString::fromLocal8Bit(program.readAllStandardError())));
    const QStringList lines = seen.split(u'\n', Qt::SkipEmptyParts);
    // The box handler prints two lines per box, and Load() and the event loop are followed by one
    // each. A second box would therefore make the count wrong.
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines[0],
             QStringLiteral("box: ") +
                 QString(box).replace(QStringLiteral("{F}"), QDir::toNativeSeparators(file)));
    // The window stays behind the box however long it is up, and fades out after it.
    QCOMPARE(lines[1], QStringLiteral("window behind the box: shown"));
    QCOMPARE(lines[2], QStringLiteral("window after the box: shown"));
    QCOMPARE(lines[3], QStringLiteral("the program ended: 0"));
}

void tst_frmMain::storeRefusalWarnings_data()
{
    // The ways the store refuses, for root too; the texts are whole, {F} standing for the
    // settings file.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("atStart"); // the store refuses the first record
    QTest::addColumn<QString>("counted"); // then the gateway accepts a message
    QTest::newRow("a folder in the file's place")
        << "folder"
        << QStringLiteral("Не удалось сохранить настройки программы: Нет доступа на запись к "
                          "файлу настроек {F}. Счётчик сообщений пока не сохраняется.")
        << QStringLiteral("Сообщение отправлено, но его не удалось учесть в счётчике из-за "
                          "ошибки №-2147024891 (Нет доступа на запись к файлу настроек {F})");
    QTest::newRow("no room for the file")
        << "size"
        << QStringLiteral("Не удалось сохранить настройки программы: Недостаточно места на диске "
                          "для записи файла настроек {F}. Счётчик сообщений пока не сохраняется.")
        << QStringLiteral("Сообщение отправлено, но его не удалось учесть в счётчике из-за "
                          "ошибки №-2147024784 (Недостаточно места на диске для записи файла "
                          "настроек {F})");
    QTest::newRow("a disk that fails to sync")
        << "sync"
        << QStringLiteral("Не удалось сохранить настройки программы: Не удалось записать на диск "
                          "файл настроек {F}. Счётчик сообщений пока не сохраняется.")
        << QStringLiteral("Сообщение отправлено, но его не удалось учесть в счётчике из-за "
                          "ошибки №-2147024867 (Не удалось записать на диск файл настроек {F})");
    // The file took the record and the count; only the disk's promise to keep them is missing.
    QTest::newRow("failing folder sync after the rename")
        << "folder sync"
        << QStringLiteral("Настройки программы записаны, но диск не подтвердил сохранение файла "
                          "настроек {F} (ошибка №-2147024867): при сбое питания они могут быть "
                          "потеряны.")
        << QStringLiteral("Сообщение отправлено и учтено в счётчике, но диск не подтвердил "
                          "сохранение файла настроек {F} (ошибка №-2147024867): при сбое питания "
                          "оно может остаться неучтённым.");
}

// The fault is put in place before the window exists, so it meets both the first record written at
// start-up and the count written after a message is accepted. Each of the two must produce exactly
// one box with the right text.
void tst_frmMain::storeRefusalWarnings()
{
    QFETCH(QString, fault);
    QFETCH(QString, atStart);
    QFETCH(QString, counted);
    LoopbackHttpServer home;
    LoopbackHttpServer gateway;
    QVERIFY(home.listen());
    QVERIFY(gateway.listen());
    LoopbackHttpServer::Answer ok;
    ok.body = "4.0.0\r\n";
    home.setAnswer("/quillbox/version.txt", ok);
    ok.body = "<html></html>";
    home.setAnswer("/quillbox/hiddenpage.htm", ok);
    gateway.setDefaultAnswer(ok);
    SenderSettings settings = SenderSettings::builtIn();
    // The home site and all gateway addresses are replaced by the loopback servers, so that
    // nothing leaves the machine.
    settings.homeSite = home.url();
    settings.gatewayHosts.fill(gateway.hostAndPort());

    const QString file = SettingsStore().fileName();
    QSettings(QStringLiteral("Quillbox"), QStringLiteral("Quillbox")).clear();
    QFile::remove(file);
    std::unique_ptr<FileSizeLimit> sizeLimit;
    std::unique_ptr<SyncSeam> sync;
    // The faults are lifted first, then the folder is removed. The guard stands after the two
    // pointers it resets and before the driver, so on leaving the function the driver goes first,
    // with the fault still active.
    const auto mend = qScopeGuard([&] {
        sizeLimit.reset();
        sync.reset();
        if (QFileInfo(file).isDir())
            QDir(file).removeRecursively();
    });
    if (fault == u"folder") {
        QVERIFY(QDir().mkpath(file + QStringLiteral("/blocked")));
    } else if (fault == u"size") {
        sizeLimit = std::make_unique<FileSizeLimit>(16); // far below a record
        QVERIFY(sizeLimit->isActive());
    } else {
        // The remaining two rows share this branch. The conditional below picks the member to set:
        // "sync" makes syncing the file fail, "folder sync" that of its folder.
        sync = std::make_unique<SyncSeam>();
        (fault == u"sync" ? sync->failFileWith : sync->failFolderWith) = EIO;
    }
    // The text is taken by value, so the replacement changes a copy and the fetched row stays as
    // it was.
    const auto whole = [&](QString text) {
        return text.replace(QStringLiteral("{F}"), QDir::toNativeSeparators(file));
    };

    SendDriver driver(settings);
    QVERIFY(driver.boxes.waitForBoxes(1));
    QCOMPARE(driver.boxes.boxes().first().text, whole(atStart));
    // The start-up box has been checked; clearing the list lets the count after sending cover only
    // new boxes.
    driver.boxes.clear();

    QVERIFY(driver.send());
    // One request exactly: failing to store the count must not send the message again.
    QCOMPARE(gateway.requests().size(), 1);
    QCOMPARE(driver.boxes.boxes().size(), 1);
    QCOMPARE(driver.boxes.boxes().first().text, whole(counted));
    // The window counts the message in every row, even where the file could not take the new
    // count.
    QCOMPARE(driver.counter(), QStringLiteral("Отправлено сообщений за сегодня: 1"));
}

namespace {
// The child of closeDuringStartupBox: main()'s own steps, with a close request sent while the
// start-up box is up and the box left up longer than a fade-out takes.
int RunStartupProgram(int argc, char** argv)
{
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    SilenceOpacityWarnings();
    // argv[1] is the switch that selected this mode, so the request is the next argument.
    const QString request = QString::fromLatin1(argv[2]);
    QTextStream out(stdout);
    auto shown = [](const QWidget& w) { return w.isVisible() ? "shown" : "gone"; };

    frmMain window(SenderSettings::builtIn(), TestNow);
    ModalBoxWatcher boxes;
    // The handler is set before Load() because the box appears during that call. It runs while the
    // box is still open, which is what places the close request behind it.
    boxes.onBox = [&](QMessageBox* box) {
        if (request == QLatin1String("session end"))
            WindowFade::EndSession();
        else
            window.close();
        // A closing window ends the wait early; one that stays is seen after the bound.
        const bool closed = QTest::qWaitFor([&] { return !window.isVisible(); }, 2500);
        // The result is not needed, since the next line prints the window's state in either case.
        Q_UNUSED(closed);
        // Qt::endl also flushes, so the parent can read these lines even if it has to kill the
        // child later.
        out << "box: " << box->text() << "\nwindow behind the box: " << shown(window) << Qt::endl;
    };
    window.Load();
    out << "window after the box: " << shown(window) << Qt::endl;
    // The request made during the box has to take effect here. If it were lost, the loop would
    // keep running and the parent's wait of 30 seconds would run out.
    const int code = QApplication::exec();
    out << "the program ended: " << code << Qt::endl;
    return code;
}
} // namespace

int main(int argc, char** argv)
{
    // The 1 matches the single value after the switch, the request that RunStartupProgram() reads
    // from argv[2].
    return TestOrChildProgram<tst_frmMain>(argc, argv, "--startup-program", 1, RunStartupProgram);
}

#include "tst_frmMain.moc"
