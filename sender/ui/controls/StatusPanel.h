#pragma once

#include <QWidget>

// A status bar with one or more sunken text panels. Pressing the mouse on a panel (or Space
// while the bar has the focus) and letting go raise panelPressed and panelReleased with the
// panel's index, counted from 1.
class StatusPanel : public QWidget {
    Q_OBJECT
public:
    explicit StatusPanel(QWidget* parent = nullptr);

    int addPanel(const QString& text, const QString& toolTip, int width, int minimumWidth);
    int panelCount() const { return int(m_panels.size()); }
    QString panelText(int index) const;
    void setPanelText(int index, const QString& text);
    QRect panelRect(int index) const;

signals:
    void panelPressed(int index);
    void panelReleased(int index);

protected:
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void keyReleaseEvent(QKeyEvent* e) override;

private:
    struct Panel {
        QString text;
        QString toolTip;
        int width;
        int minimumWidth;
    };
    int panelAt(const QPoint& pos) const;
    void updateAccessibleName();

    QList<Panel> m_panels;
    int m_pressed = 0;
};
