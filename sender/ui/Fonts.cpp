/*
 * Finds an installed font for an old family name and builds QFont objects from it. The
 * substitution table is filled on first use, and InstalledFamily makes sure of that before it
 * searches, so callers need no set-up call of their own. It does need a running QGuiApplication
 * for the font database.
 */
#include "ui/Fonts.h"

#include <QFontDatabase>
#include <QStringList>

void InstallFontSubstitutes()
{
    static const bool installed = [] {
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

QString InstalledFamily(const QString& family)
{
    InstallFontSubstitutes();
    // Read once, so a font installed while the program runs is not noticed.
    static const QStringList installed = QFontDatabase::families();
    // The order decides: with "Arial" and Liberation Sans missing but Arimo and DejaVu Sans
    // present, Arimo wins.
    for (const QString& candidate : QStringList{family} + QFont::substitutes(family)) {
        if (installed.contains(candidate, Qt::CaseInsensitive))
            return candidate;
    }
    // With no candidate installed, Qt is left to choose a match for the original name.
    return family;
}

QFont ClassicFont(const QString& family, qreal points, bool bold)
{
    QFont font(InstalledFamily(family));
    font.setPointSizeF(points);
    font.setBold(bold);
    return font;
}

QFont SansSerifFont(bool bold)
{
    QFont font = ClassicFont(QStringLiteral("MS Sans Serif"), 8.25, bold);
    font.setStyleHint(QFont::SansSerif);
    return font;
}
