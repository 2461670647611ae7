#pragma once

#include <QObject>
#include <QTimer>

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

    // The desktop session is ending: every open window fades out and closes (a held one once
    // it is released).
    static void EndSession();

    // The window's load: invisible, level 99, the fade-in timer running.
    void startFadeIn();
    // A close request, or the About window's OK: fade out, then close from code.
    void startFadeOut();
    // The window's close handler: true when the close may go ahead (it came from the fade-out
    // closing the window); any other request is turned into a fade-out and refused.
    bool closeRequest(QCloseEvent* e);

    // While the window is held (a send or a start-up check is running, whose message box must
    // show over it), a close request does not fade it: the request waits, and release() starts
    // the fade-out.
    // A fade-out already running stops and the window is opaque again until then.
    void hold();
    void release();
    bool closePending() const { return m_closePending; }

    int FadeLevel = 0;
    QTimer* tmrLoad;
    QTimer* tmrUnload;

    void tmrLoad_Timer();
    void tmrUnload_Timer();

private:
    void requestClose();
    void finishClose();

    QWidget* m_window;
    bool m_closingFromCode = false;
    bool m_held = false;
    bool m_closePending = false;
};
