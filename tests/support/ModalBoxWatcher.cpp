/*
 * A timer polls the top-level widgets and keeps firing in the nested event loop of a box's exec(),
 * while the code that opened the box is blocked. poll() records a new box before onBox sees it,
 * and waitForBoxes() watches that list grow.
 */
#include "ModalBoxWatcher.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QPushButton>
#include <QTest>

ModalBoxWatcher::ModalBoxWatcher(QObject* parent) : QObject(parent)
{
    m_timer.setInterval(5);
    connect(&m_timer, &QTimer::timeout, this, &ModalBoxWatcher::poll);
    m_timer.start();
}

void ModalBoxWatcher::poll()
{
    const auto boxes = QApplication::topLevelWidgets();
    for (QWidget* w : boxes) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible() || box->property("watcherSeen").toBool())
            continue;
        // Marked before onBox runs: if that spins the event loop, the next poll skips this box.
        box->setProperty("watcherSeen", true);
        ModalBoxRecord r;
        r.title = box->windowTitle();
        r.text = box->text();
        r.icon = box->icon();
        for (QAbstractButton* b : box->buttons())
            r.buttons << b->text();
        m_boxes << r;
        if (onBox)
            onBox(box);
        QAbstractButton* button = box->defaultButton();
        if (!button && !box->buttons().isEmpty())
            button = box->buttons().first();
        QPointer<QMessageBox> guard(box);
        // The click waits for a later event loop pass; the box is the timer's context, so
        // destroying it first cancels the click.
        QTimer::singleShot(0, box, [guard, button] {
            if (guard && button)
                button->click();
            else if (guard)
                guard->reject();
        });
    }
}

bool ModalBoxWatcher::waitForBoxes(int count, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (m_boxes.size() < count && t.elapsed() < timeoutMs)
        QTest::qWait(5);
    return m_boxes.size() >= count;
}
