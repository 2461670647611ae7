#pragma once

#include <QtGlobal>
#include <optional>

class QWidget;

// The fade routine both windows share.
namespace Module1 {

// The alpha (0 invisible .. 255 opaque) for a transparency percent, or nothing when the
// percent gives none: the arithmetic runs in 16 bits, an overflow or an alpha outside
// 0..255 is a failure, and a half rounds to the even neighbour (90 -> 26, 70 -> 76).
std::optional<int> TransparencyAlpha(qint16 percent);

// Sets the window's opacity for a transparency percent; on a failure the opacity stays
// as it was. Reports nothing. Where the platform has no window opacity (Wayland) it does
// nothing.
void SetTransparency(QWidget* window, qint16 percent);

// The alpha last set on the window, from its opacity.
int WindowAlpha(const QWidget* window);

} // namespace Module1
