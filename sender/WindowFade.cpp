/*
 * Steps a window's transparency from timer ticks and turns a close request into a fade-out
 * followed by a second close from code. closeRequest refuses the first request; the fade's last
 * tick consults the guard, then finishClose raises the flag that lets the second through. A static
 * list of live instances lets the session's end reach visible windows.
 */
#include "WindowFade.h"

#include "Module1.h"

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
    // A static initializer runs once, so several windows still share one connection.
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
    // A fade-out already running is left alone, since starting it again would reset its level to
    // 0.
    for (WindowFade* fade : LiveFades())
        if (fade->m_window->isVisible() && !fade->tmrUnload->isActive())
            fade->startFadeOut();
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
    // The tick that shows 0 leaves -1 and stops: 100 ticks from 99, about a second.
    if (FadeLevel <= -1)
        tmrLoad->stop();
}

void WindowFade::startFadeOut()
{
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
    m_closePending = false;
    startFadeOut();
    e->ignore();
    return false;
}

void WindowFade::tmrUnload_Timer()
{
    Module1::SetTransparency(m_window, qint16(FadeLevel));
    FadeLevel += 1;
    if (FadeLevel >= 101) {
        tmrUnload->stop();
        if (m_mayCloseNow && !m_mayCloseNow()) {
            m_closePending = true;
            return;
        }
        finishClose();
    }
}

void WindowFade::finishClose()
{
    m_closePending = false;
    m_closingFromCode = true;
    // close() delivers its close event before returning, so the flag covers this call alone.
    const bool closed = m_window->close();
    m_closingFromCode = false;
    if (closed)
        FadeLevel = 0;
}
