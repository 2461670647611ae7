#pragma once

#include <QColor>
#include <QWidget>

// A caption on a two-colour gradient. Vertical labels run the gradient from top to bottom
// and read their caption from bottom to top, like a title bar down a window's edge.
class GradientLabel : public QWidget {
    Q_OBJECT
public:
    explicit GradientLabel(const QString& caption, QWidget* parent = nullptr);

    QString caption() const { return m_caption; }
    void setCaption(const QString& caption);
    void setColors(const QColor& from, const QColor& to, const QColor& text);
    void setVertical(bool vertical);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString m_caption;
    QColor m_from = Qt::blue;
    QColor m_to = Qt::black;
    QColor m_text = Qt::white;
    bool m_vertical = true;
};
