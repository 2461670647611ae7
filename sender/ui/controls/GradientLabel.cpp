#include "ui/controls/GradientLabel.h"

#include <QLinearGradient>
#include <QPainter>

GradientLabel::GradientLabel(const QString& caption, QWidget* parent) : QWidget(parent)
{
    setCaption(caption);
}

void GradientLabel::setCaption(const QString& caption)
{
    m_caption = caption;
    // Drawn by hand, so a screen reader learns the caption from the accessible name.
    setAccessibleName(caption);
    update();
}

void GradientLabel::setColors(const QColor& from, const QColor& to, const QColor& text)
{
    m_from = from;
    m_to = to;
    m_text = text;
    update();
}

void GradientLabel::setVertical(bool vertical)
{
    m_vertical = vertical;
    update();
}

void GradientLabel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QLinearGradient g(0, 0, m_vertical ? 0 : width(), m_vertical ? height() : 0);
    g.setColorAt(0, m_from);
    g.setColorAt(1, m_to);
    p.fillRect(rect(), g);

    p.setPen(m_text);
    p.setFont(font());
    p.setRenderHint(QPainter::TextAntialiasing);
    if (m_vertical) {
        // Rotate so the text runs up the bar, starting a little above its bottom edge.
        p.translate(0, height());
        p.rotate(-90);
        p.drawText(QRect(6, 0, height() - 12, width()), Qt::AlignLeft | Qt::AlignVCenter,
                   m_caption);
    } else {
        p.drawText(rect().adjusted(6, 0, -6, 0), Qt::AlignLeft | Qt::AlignVCenter, m_caption);
    }
}
