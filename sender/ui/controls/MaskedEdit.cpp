#include "ui/controls/MaskedEdit.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPointer>

namespace {
constexpr QChar Blank = u'_';

QString qtInputMask(const QString& mask)
{
    // Qt's mask language: '9' is a required digit; escape whatever else it would read as a rule.
    static const QString special = QStringLiteral("AaNnXx90DdHhBb#><![]{};\\");
    QString out;
    for (QChar c : mask) {
        if (c == u'#')
            out += u'9';
        else if (special.contains(c))
            out += u'\\' + QString(c);
        else
            out += c;
    }
    return out + u';' + Blank;
}
} // namespace

MaskedEdit::MaskedEdit(const QString& mask, QWidget* parent) : QLineEdit(parent), m_mask(mask)
{
    for (int i = 0; i < mask.size(); ++i)
        if (mask[i] == u'#')
            m_slots << i;
    setInputMask(qtInputMask(mask));
    m_pasteFilter = [](const QString& text) {
        QString digits;
        for (QChar c : text)
            if (c >= u'0' && c <= u'9')
                digits += c;
        return digits;
    };
}

QString MaskedEdit::digits() const
{
    const QString shown = displayText();
    QString out;
    for (int i : m_slots)
        if (i < shown.size() && shown[i] >= u'0' && shown[i] <= u'9')
            out += shown[i];
    return out;
}

bool MaskedEdit::isComplete() const
{
    return digits().size() == m_slots.size();
}

int MaskedEdit::firstEmptyPosition() const
{
    const QString shown = displayText();
    for (int i : m_slots)
        if (i >= shown.size() || !(shown[i] >= u'0' && shown[i] <= u'9'))
            return i;
    return int(m_mask.size());
}

void MaskedEdit::setPasteFilter(std::function<QString(const QString&)> filter)
{
    m_pasteFilter = std::move(filter);
}

void MaskedEdit::pasteText(const QString& text)
{
    if (isReadOnly())
        return;
    const QString digits = m_pasteFilter(text);
    if (digits.isEmpty())
        return;
    // Qt matches each pasted character against the mask from the cursor on, so a digit that
    // meets the mask's own "7" would be taken for it: the digits go straight into positions.
    if (digits.size() >= m_slots.size()) {
        // A whole number replaces whatever was there.
        QString shown = m_mask;
        for (qsizetype i = 0; i < m_slots.size(); ++i)
            shown[m_slots[i]] = digits[i];
        setText(shown);
        setCursorPosition(int(m_mask.size()));
    } else {
        if (hasSelectedText())
            del();
        if (!m_slots.isEmpty() && cursorPosition() < m_slots.first())
            setCursorPosition(m_slots.first());
        insert(digits);
    }
}

void MaskedEdit::moveToFirstEmptyIfBeyond()
{
    // Typing always fills from the left: never leave the cursor past the first empty position.
    if (hasSelectedText())
        return;
    const int first = firstEmptyPosition();
    if (cursorPosition() > first)
        setCursorPosition(first);
}

void MaskedEdit::keyPressEvent(QKeyEvent* e)
{
    if (e == QKeySequence::Paste) {
        pasteText(QApplication::clipboard()->text(QClipboard::Clipboard));
        e->accept();
        return;
    }
    QLineEdit::keyPressEvent(e);
}

void MaskedEdit::mousePressEvent(QMouseEvent* e)
{
    QLineEdit::mousePressEvent(e);
    if (e->button() == Qt::LeftButton && !(e->modifiers() & Qt::ShiftModifier))
        moveToFirstEmptyIfBeyond();
}

void MaskedEdit::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() == Qt::MiddleButton && QApplication::clipboard()->supportsSelection()) {
        pasteText(QApplication::clipboard()->text(QClipboard::Selection));
        e->accept();
        return;
    }
    QLineEdit::mouseReleaseEvent(e);
}

void MaskedEdit::focusInEvent(QFocusEvent* e)
{
    QLineEdit::focusInEvent(e);
    if (digits().isEmpty()) {
        deselect();
        setCursorPosition(firstEmptyPosition());
    }
}

void MaskedEdit::contextMenuEvent(QContextMenuEvent* e)
{
    QPointer<QMenu> menu = createStandardContextMenu();
    // The menu's own Paste would put the raw text into the mask; send it through the filter.
    for (QAction* action : menu->actions()) {
        if (action->objectName() == QLatin1String("edit-paste")) {
            disconnect(action, &QAction::triggered, nullptr, nullptr);
            connect(action, &QAction::triggered, this,
                    [this] { pasteText(QApplication::clipboard()->text(QClipboard::Clipboard)); });
        }
    }
    menu->exec(e->globalPos());
    delete menu;
}

void MaskedEdit::dropEvent(QDropEvent* e)
{
    if (e->mimeData()->hasText() && !isReadOnly()) {
        pasteText(e->mimeData()->text());
        e->acceptProposedAction();
        return;
    }
    QLineEdit::dropEvent(e);
}
