#pragma once

#include <QFont>
#include <QString>

// The windows name the fonts of the old desktop ("MS Sans Serif", "Arial", "Times New Roman").
// Where one is missing, a metric-compatible font with Cyrillic stands in, so the Russian
// captions fit their boxes.
void InstallFontSubstitutes();

// The family itself where it is installed, else its first installed stand-in. Asking Qt for
// an installed family spares it a fontconfig search for fallbacks for every style and script
// of a missing one, which took a good part of the start-up.
QString InstalledFamily(const QString& family);

// One of those fonts, by the old desktop's name, in points.
QFont ClassicFont(const QString& family, qreal points, bool bold = false);

// "MS Sans Serif" 8.25 pt, the font of the labels and text boxes.
QFont SansSerifFont(bool bold = false);
