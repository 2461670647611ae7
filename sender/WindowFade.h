#pragma once

#include <QObject>
#include <QTimer>
#include <functional>

class QCloseEvent;
class QWidget;

// The fade-in on opening and fade-out on closing of one window: its FadeLevel (a transparency
// percent, 100 invisible, 0 opaque) and its two 10 ms timers, tmrLoad and tmrUnload.
// Each window has its own level, so fades of two windows never disturb each other, and a
// fade-out stops the same window's fade-in.
class WindowFade : public QObject {
    Q_OBJECT
public:
    explicit WindowFade(QWidget* window);
    ~WindowFade() override;

    // The desktop session is ending: every open window fades out and closes.
    static void EndSession();

    // The window's load: invisible, level 99, the fade-in timer running.
    void startFadeIn();
    // A close request, or the About window's OK: fade out, then close from code.
    void startFadeOut();
    // The window's close handler: true when the close may go ahead (it came from the fade-out
    // closing the window); any other request is turned into a fade-out and refused.
    bool closeRequest(QCloseEvent* e);

    // The window may hold back the final close (for example while a send is running); it
    // then calls finishClose() itself once it is free.
    void setCloseGuard(std::function<bool()> mayCloseNow) { m_mayCloseNow = std::move(mayCloseNow); }
    bool closePending() const { return m_closePending; }
    void finishClose();

    int FadeLevel = 0;
    QTimer* tmrLoad;
    QTimer* tmrUnload;

    void tmrLoad_Timer();
    void tmrUnload_Timer();

private:
    QWidget* m_window;
    std::function<bool()> m_mayCloseNow;
    bool m_closingFromCode = false;
    bool m_closePending = false;
};
