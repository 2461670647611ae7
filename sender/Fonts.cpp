/*
 * Registers replacement families for three font names and builds the sans-serif font, whose family
 * name is one of those three.
 */
#include "Fonts.h"

#include <QStringList>

void InstallFontSubstitutes()
{
    // The static's initializer runs on the first call only, so later calls change nothing.
    static const bool installed = [] {
        // Substitutes are tried in the order listed.
        QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                                   {QStringLiteral("Microsoft Sans Serif"),
                                    QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                                    QStringLiteral("DejaVu Sans")});
        QFont::insertSubstitutions(QStringLiteral("Arial"),
                                   {QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                                    QStringLiteral("DejaVu Sans")});
        QFont::insertSubstitutions(QStringLiteral("Times New Roman"),
                                   {QStringLiteral("Liberation Serif"), QStringLiteral("Tinos"),
                                    QStringLiteral("DejaVu Serif")});
        return true;
    }();
    Q_UNUSED(installed);
}

QFont SansSerifFont(bool bold)
{
    QFont font(QStringLiteral("MS Sans Serif"));
    // At 96 dpi this is 11 pixels: 8.25 * 96 / 72.
    font.setPointSizeF(8.25);
    font.setBold(bold);
    // Guides the choice when no named family is found.
    font.setStyleHint(QFont::SansSerif);
    return font;
}
