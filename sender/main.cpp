/*
 * Sets the application's names and loads the Russian texts before the form is built, then runs the
 * event loop until exit.
 */
#include "StandardTexts.h"
#include "ui/frmMain.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Quillbox"));
    QApplication::setApplicationName(QStringLiteral("Quillbox"));
    QApplication::setDesktopFileName(QStringLiteral("quillbox"));
    LoadRussianStandardTexts(app);
    frmMain w;
    w.Load();
    return QApplication::exec();
}
