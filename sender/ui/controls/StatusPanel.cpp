/*
 * Paints a row of sunken text panels and turns presses on them into signals. Painting, hit testing
 * and tool tips all take their geometry from panelRect, so a layout change belongs there alone.
 * Callers count panels from 1 while the list counts from 0, and panelAt returns 0 for no panel.
 * Mouse and keyboard share m_pressed, which remembers the panel between press and release.
 */
#include "ui/controls/StatusPanel.h"

#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QToolTip>
#include <algorithm>

StatusPanel::StatusPanel(QWidget* parent) : QWidget(parent)
{
    // Tab reaches the bar, but a click leaves the focus where it was, so pressing a panel does not
    // take it from an edit field.
    setFocusPolicy(Qt::TabFocus);
}

int StatusPanel::addPanel(const QString& text, const QString& toolTip, int width, int minimumWidth)
{
    m_panels.append({text, toolTip, width, minimumWidth});
    updateAccessibleName();
    update();
    return int(m_panels.size());
}

QString StatusPanel::panelText(int index) const
{
    return index >= 1 && index <= m_panels.size() ? m_panels[index - 1].text : QString();
}

void StatusPanel::setPanelText(int index, const QString& text)
{
    if (index < 1 || index > m_panels.size())
        return;
    m_panels[index - 1].text = text;
    updateAccessibleName();
    update();
}

// Walks from the left, giving each panel the larger of its two widths and a 2 pixel gap: with
// width 145 and minimum 100, panel 1 covers x 0 to 144 and panel 2 starts at 147. The result is
// cut at the widget's right edge; an index out of range gives an empty rectangle.
QRect StatusPanel::panelRect(int index) const
{
    int x = 0;
    for (int i = 0; i < m_panels.size(); ++i) {
        const int w = std::max(m_panels[i].width, m_panels[i].minimumWidth);
        if (i == index - 1)
            return QRect(x, 2, std::min(w, width() - x), height() - 2);
        x += w + 2;
    }
    return {};
}

int StatusPanel::panelAt(const QPoint& pos) const
{
    for (int i = 1; i <= m_panels.size(); ++i)
        if (panelRect(i).contains(pos))
            return i;
    return 0;
}

// The texts are painted by hand, so a screen reader learns them only from this name; code that
// changes a text has to call this too.
void StatusPanel::updateAccessibleName()
{
    QStringList texts;
    for (const Panel& p : m_panels)
        texts << p.text;
    setAccessibleName(texts.join(QStringLiteral("; ")));
}

bool StatusPanel::event(QEvent* e)
{
    if (e->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(e);
        const int index = panelAt(help->pos());
        // Given the panel's rectangle, Qt hides the tip once the cursor leaves that panel.
        if (index > 0 && !m_panels[index - 1].toolTip.isEmpty())
            QToolTip::showText(help->globalPos(), m_panels[index - 1].toolTip, this,
                               panelRect(index));
        else
            QToolTip::hideText();
        return true;
    }
    return QWidget::event(e);
}

void StatusPanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), palette().window());
    for (int i = 1; i <= m_panels.size(); ++i) {
        const QRect r = panelRect(i);
        QStyleOptionFrame frame;
        frame.initFrom(this);
        frame.rect = r;
        frame.lineWidth = 1;
        frame.state |= QStyle::State_Sunken;
        style()->drawPrimitive(QStyle::PE_Frame, &frame, &p, this);
        p.setPen(palette().windowText().color());
        p.drawText(r.adjusted(4, 0, -2, 0), Qt::AlignLeft | Qt::AlignVCenter,
                   m_panels[i - 1].text);
    }
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = panelRect(1).adjusted(2, 2, -2, -2);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &p, this);
    }
}

void StatusPanel::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(e);
    m_pressed = panelAt(e->position().toPoint());
    if (m_pressed > 0)
        emit panelPressed(m_pressed);
}

void StatusPanel::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton || m_pressed == 0)
        return QWidget::mouseReleaseEvent(e);
    // The press decides which panel is reported, even if the cursor has since moved off it. The
    // field is cleared before the signal, so a slot that runs an event loop finds no press
    // pending.
    const int index = m_pressed;
    m_pressed = 0;
    emit panelReleased(index);
}

void StatusPanel::keyPressEvent(QKeyEvent* e)
{
    // A held key sends repeated events; skipping them leaves one press and one release for the
    // whole hold. The keyboard reaches panel 1 only, where paintEvent draws the focus rectangle.
    if (e->key() == Qt::Key_Space && !e->isAutoRepeat() && !m_panels.isEmpty()) {
        m_pressed = 1;
        emit panelPressed(1);
        return;
    }
    QWidget::keyPressEvent(e);
}

void StatusPanel::keyReleaseEvent(QKeyEvent* e)
{
    if (e->key() == Qt::Key_Space && !e->isAutoRepeat() && m_pressed > 0) {
        const int index = m_pressed;
        m_pressed = 0;
        emit panelReleased(index);
        return;
    }
    QWidget::keyReleaseEvent(e);
}
