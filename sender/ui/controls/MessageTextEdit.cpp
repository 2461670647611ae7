#include "ui/controls/MessageTextEdit.h"

#include <QKeyEvent>
#include <QMimeData>
#include <QTextDocument>

MessageTextEdit::MessageTextEdit(QWidget* parent) : QPlainTextEdit(parent)
{
    setTabChangesFocus(true);
}

QString MessageTextEdit::text() const
{
    // toPlainText() would turn non-breaking spaces into spaces; the raw text keeps them and
    // separates paragraphs with U+2029.
    QString raw = document()->toRawText();
    raw.replace(QChar::ParagraphSeparator, QStringLiteral("\r\n"));
    return raw;
}

void MessageTextEdit::setKeyPressHandler(std::function<void(int&)> handler)
{
    m_keyPressHandler = std::move(handler);
}

void MessageTextEdit::keyPressEvent(QKeyEvent* e)
{
    if (m_keyPressHandler) {
        int code = 0;
        if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)
            code = 13;
        else if (!e->text().isEmpty())
            code = e->text().at(0).unicode();
        if (code != 0) {
            m_keyPressHandler(code);
            if (code == 0) {
                e->accept();
                return;
            }
        }
    }
    QPlainTextEdit::keyPressEvent(e);
}

void MessageTextEdit::insertFromMimeData(const QMimeData* source)
{
    if (!source || !source->hasText())
        return;
    // One pasted line break is one break in the box, whether it came as CR LF, LF or CR.
    QString text = source->text();
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    insertPlainText(text);
}
