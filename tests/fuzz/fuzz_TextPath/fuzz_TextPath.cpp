// What the user pastes into the main window. The message becomes at most 160 characters of
// the basic GSM 7-bit alphabet, and every gateway's form body decodes back to that text; the
// number field takes at most ten digits from any paste and then shows exactly those.
// The last byte splits the input into the pasted number and the pasted message.

#include "FuzzSupport.h"
#include "message/GatewayRequest.h"
#include "message/NumberPlan.h"
#include "ui/controls/MaskedEdit.h"
#include "ui/frmMain.h"

#include <QApplication>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QTest>
#include <fuzzer/FuzzedDataProvider.h>

namespace {

// GSM 03.38's basic character set, without the escape to its extension table.
const QString Gsm7 =
    QStringLiteral("@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞÆæßÉ !\"#¤%&'()*+,-./0123456789:;<=>?"
                   "¡ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà");

// The value of `field` in an application/x-www-form-urlencoded body.
std::optional<QString> formField(const QByteArray& body, const QByteArray& field)
{
    for (const QByteArray& pair : body.split('&')) {
        if (pair.startsWith(field + '=')) {
            QByteArray value = pair.mid(field.size() + 1);
            value.replace('+', ' ');
            return QString::fromUtf8(QByteArray::fromPercentEncoding(value));
        }
    }
    return std::nullopt;
}

// The field each gateway's form carries the message in, by operator code.
const QByteArray MessageField[6] = {"sendtext", "smbody", "Msg", "message", "Msg", "Msg"};

QWidget* window;
MaskedEdit* number;
QPlainTextEdit* message;
QPlainTextEdit* encoded;

void paste(QWidget* into, const QString& text)
{
    QApplication::clipboard()->setText(text);
    into->setFocus();
    QTest::keySequence(into, QKeySequence::Paste);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    UsePrivateConfigHome();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Never destroyed: Qt's own teardown at exit would run after libFuzzer's.
    new QApplication(*argc, *argv);
    window = new frmMain(SenderSettings::builtIn(),
                         [] { return QDateTime(QDate(2005, 2, 21), QTime(12, 0)); });
    number = window->findChild<MaskedEdit*>(QStringLiteral("mskNumber"));
    message = window->findChild<QPlainTextEdit*>(QStringLiteral("txtMessageText"));
    encoded = window->findChild<QPlainTextEdit*>(QStringLiteral("txtEncodedMessageText"));
    if (!number || !message || !encoded)
        FuzzFail("the window has its fields", {});
    window->show();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    const size_t split = input.ConsumeIntegral<uint8_t>();
    const std::string rest = input.ConsumeRemainingBytesAsString();
    const QString pastedNumber =
        QString::fromStdString(rest.substr(0, std::min(split, rest.size())));
    const QString pastedMessage = QString::fromStdString(rest.substr(std::min(split, rest.size())));

    number->clear();
    paste(number, pastedNumber);
    const QString digits = DigitsFromPastedNumber(pastedNumber);
    FUZZ_CHECK(digits.size() <= 10, digits);
    if (!digits.isEmpty()) {
        FUZZ_CHECK(number->digits() == digits,
                   pastedNumber + QStringLiteral(" shows ") + number->displayText());
    }
    QString shown = QStringLiteral("+7 (___) ___-__-__");
    for (qsizetype i = 0, slot = 0; i < shown.size() && slot < digits.size(); ++i)
        if (shown[i] == u'_')
            shown[i] = digits[slot++];
    FUZZ_CHECK(number->displayText() == shown,
               pastedNumber + QStringLiteral(" shows ") + number->displayText());

    message->clear();
    paste(message, pastedMessage);
    const QString text = encoded->toPlainText();
    FUZZ_CHECK(text.size() <= 160, QString::number(text.size()));
    for (const QChar c : text)
        FUZZ_CHECK(Gsm7.contains(c), CodeUnits(QString(c)));

    const QString ten = digits.size() == 10 ? digits : QStringLiteral("9271234567");
    const std::array<QString, 6> hosts{QStringLiteral("h1"), QStringLiteral("h2"),
                                       QStringLiteral("h3"), QStringLiteral("h4"),
                                       QStringLiteral("h5"), QStringLiteral("h6")};
    for (int code = 1; code <= 6; ++code) {
        const std::optional<GatewayRequest> request = BuildGatewayRequest(
            code, ten, text, QDateTime(QDate(2005, 2, 21), QTime(12, 0)), hosts);
        FUZZ_CHECK(request, QString::number(code));
        FUZZ_CHECK(formField(request->body, MessageField[code - 1]) == text,
                   QString::number(code) + u' ' + QString::fromLatin1(request->body));
    }
    return 0;
}
