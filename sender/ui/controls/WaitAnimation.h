#pragma once

#include <QTimer>
#include <QWidget>

// An endless "please wait" bar: a few blocks run across the control while it is started.
class WaitAnimation : public QWidget {
    Q_OBJECT
public:
    explicit WaitAnimation(QWidget* parent = nullptr);

    // 1 (slow) to 10 (fast).
    void setSpeed(int speed);
    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return m_timer.isActive(); }
    int position() const { return m_position; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QTimer m_timer;
    int m_position = 0;
};
