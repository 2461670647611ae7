#include "ui/Module1.h"

#include <QGuiApplication>
#include <QWidget>
#include <cmath>
#include <limits>

namespace {
// Qt's Wayland plugin cannot set a window's opacity and says so on every call; there the
// fade keeps its timing and levels and leaves the window as it is.
bool PlatformSetsOpacity()
{
    return !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}
} // namespace

namespace Module1 {

std::optional<int> TransparencyAlpha(qint16 percent)
{
    const int d = 100 - int(percent);
    if (d < std::numeric_limits<qint16>::min() || d > std::numeric_limits<qint16>::max())
        return std::nullopt;
    const int m = d * 255;
    if (m < std::numeric_limits<qint16>::min() || m > std::numeric_limits<qint16>::max())
        return std::nullopt;
    const double x = double(m) / 100.0;
    const double alpha = std::nearbyint(x); // the default rounding mode: half to even
    if (alpha < 0 || alpha > 255)
        return std::nullopt;
    return int(alpha);
}

void SetTransparency(QWidget* window, qint16 percent)
{
    if (!window || !PlatformSetsOpacity())
        return;
    const std::optional<int> alpha = TransparencyAlpha(percent);
    if (!alpha)
        return;
    // Qt keeps the opacity as an 8-bit value truncated from opacity * 255; aim for the middle
    // of the step so the window keeps exactly this alpha.
    window->setWindowOpacity(*alpha == 255 ? 1.0 : (*alpha + 0.5) / 255.0);
    // On X11 the request can wait in the client's output buffer while a modal dialog's loop
    // idles, leaving the About window all but invisible. A repaint flushes that buffer, and,
    // unlike a sync with the server, runs no events inside the fade's own tick.
    window->update();
}

int WindowAlpha(const QWidget* window)
{
    return int(std::lround(window->windowOpacity() * 255.0));
}

} // namespace Module1
