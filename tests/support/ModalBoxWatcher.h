#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

// Watches for real modal message boxes while a test drives a window: each box that comes
// up is recorded (title, text, icon, button texts) and closed with its default or only button.
struct ModalBoxRecord {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
};

class ModalBoxWatcher : public QObject {
    Q_OBJECT
public:
    explicit ModalBoxWatcher(QObject* parent = nullptr);

    // Waits (running the event loop) until at least `count` boxes were seen.
    bool waitForBoxes(int count, int timeoutMs = 10000);

    const QList<ModalBoxRecord>& boxes() const { return m_boxes; }
    void clear() { m_boxes.clear(); }

    // Called with each box just before it is closed; lets a test look at the window's state
    // while the box is still up.
    std::function<void(QMessageBox*)> onBox;

private:
    void poll();

    QTimer m_timer;
    QList<ModalBoxRecord> m_boxes;
};
