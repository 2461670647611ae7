/*
 * Fades a window in, and out again before it closes, with two 10 ms timers that step the shared
 * FadeLevel, a transparency percent. closeRequest refuses an ordinary close and starts the
 * fade-out; at its end finishClose closes the window once more, and that close is accepted.
 * Between hold and release a close is only remembered.
 */
#include "ui/WindowFade.h"

#include "ui/Module1.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QList>
#include <QWidget>

namespace {
QList<WindowFade*>& LiveFades()
{
    static QList<WindowFade*> fades;
    return fades;
}
} // namespace

WindowFade::WindowFade(QWidget* window)
    : QObject(window), tmrLoad(new QTimer(window)), tmrUnload(new QTimer(window)), m_window(window)
{
    tmrLoad->setObjectName(QStringLiteral("tmrLoad"));
    tmrUnload->setObjectName(QStringLiteral("tmrUnload"));
    for (QTimer* t : {tmrLoad, tmrUnload}) {
        t->setInterval(10);
        t->setTimerType(Qt::PreciseTimer);
    }
    connect(tmrLoad, &QTimer::timeout, this, &WindowFade::tmrLoad_Timer);
    connect(tmrUnload, &QTimer::timeout, this, &WindowFade::tmrUnload_Timer);
    // The static makes this connection once per process, however many fades exist.
    static const bool sessionWatched =
        bool(connect(qApp, &QGuiApplication::commitDataRequest, qApp, [] { EndSession(); }));
    Q_UNUSED(sessionWatched);
    LiveFades().append(this);
}

WindowFade::~WindowFade()
{
    LiveFades().removeOne(this);
}

void WindowFade::EndSession()
{
    // requestClose only sets a flag or starts a timer, so the list does not change under the loop.
    for (WindowFade* fade : LiveFades())
        if (fade->m_window->isVisible() && !fade->tmrUnload->isActive())
            fade->requestClose();
}

void WindowFade::startFadeIn()
{
    Module1::SetTransparency(m_window, 100);
    FadeLevel = 99;
    tmrLoad->start();
}

void WindowFade::tmrLoad_Timer()
{
    Module1::SetTransparency(m_window, qint16(FadeLevel));
    FadeLevel -= 1;
    // Levels 99 down to 0 are shown, 100 ticks or about a second.
    if (FadeLevel <= -1)
        tmrLoad->stop();
}

void WindowFade::startFadeOut()
{
    // Both timers step FadeLevel, so the fade-in has to stop first.
    tmrLoad->stop();
    tmrUnload->start();
    FadeLevel = 0;
}

bool WindowFade::closeRequest(QCloseEvent* e)
{
    if (m_closingFromCode) {
        tmrLoad->stop();
        tmrUnload->stop();
        e->accept();
        return true;
    }
    requestClose();
    e->ignore();
    return false;
}

void WindowFade::requestClose()
{
    if (m_held)
        m_closePending = true;
    else
        startFadeOut();
}

void WindowFade::hold()
{
    m_held = true;
    // A fade-out already under way is called off: the window turns opaque again and the close
    // waits for release.
    if (tmrUnload->isActive()) {
        tmrUnload->stop();
        FadeLevel = 0;
        Module1::SetTransparency(m_window, 0);
        m_closePending = true;
    }
}

void WindowFade::release()
{
    m_held = false;
    if (m_closePending) {
        m_closePending = false;
        startFadeOut();
    }
}

void WindowFade::tmrUnload_Timer()
{
    Module1::SetTransparency(m_window, qint16(FadeLevel));
    FadeLevel += 1;
    if (FadeLevel >= 101) {
        tmrUnload->stop();
        finishClose();
    }
}

void WindowFade::finishClose()
{
    // close() delivers its event before it returns, so the flag covers just this one close.
    m_closingFromCode = true;
    const bool closed = m_window->close();
    m_closingFromCode = false;
    if (closed)
        FadeLevel = 0;
}
