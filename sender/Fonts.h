#pragma once

#include <QFont>

// The windows name the fonts of the old desktop ("MS Sans Serif", "Arial", "Times New Roman").
// Where one is missing, a metric-compatible font with Cyrillic stands in, so the Russian
// captions fit their boxes.
void InstallFontSubstitutes();

// "MS Sans Serif" 8.25 pt, the font of the labels and text boxes.
QFont SansSerifFont(bool bold = false);
