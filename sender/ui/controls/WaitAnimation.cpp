/*
 * Runs a train of blocks across the control: a timer advances m_position and asks for a repaint,
 * and paintEvent places the blocks from that number alone, or leaves the bar empty while the timer
 * is stopped.
 */
#include "ui/controls/WaitAnimation.h"

#include <QPainter>
#include <QStyleOptionFrame>
#include <algorithm>

namespace {
constexpr int BlockWidth = 6;
constexpr int BlockGap = 2;
constexpr int BlockCount = 5;
} // namespace

WaitAnimation::WaitAnimation(QWidget* parent) : QWidget(parent)
{
    setSpeed(7);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // The train's 40 pixels are added to the width, so it enters from beyond the left edge and
        // wraps only after leaving on the right: a width of 87 gives a run of 127.
        const int run = width() + BlockCount * (BlockWidth + BlockGap);
        m_position = (m_position + 2) % std::max(run, 1);
        update();
    });
}

void WaitAnimation::setSpeed(int speed)
{
    speed = std::clamp(speed, 1, 10);
    // Speed 1 steps every 100 ms, 7 every 40 ms and 10 every 10 ms; an unclamped 11 would give 0.
    m_timer.setInterval(110 - speed * 10);
}

void WaitAnimation::startAnimation()
{
    m_position = 0;
    m_timer.start();
    update();
}

void WaitAnimation::stopAnimation()
{
    m_timer.stop();
    update();
}

void WaitAnimation::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), palette().base());
    p.setPen(palette().mid().color());
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    if (!m_timer.isActive())
        return;
    p.setClipRect(rect().adjusted(1, 1, -1, -1));
    const QColor block(0x3a, 0xb0, 0x3a);
    int x = m_position - BlockCount * (BlockWidth + BlockGap);
    for (int i = 0; i < BlockCount; ++i, x += BlockWidth + BlockGap)
        p.fillRect(QRect(x, 2, BlockWidth, height() - 4), block);
}
