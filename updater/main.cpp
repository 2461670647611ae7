#include "frmMain.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <csignal>

int main(int argc, char** argv)
{
#ifdef SIGXFSZ
    // Under a file-size limit a write past it then fails like one on a full disk, and the
    // update is rolled back with a message, instead of the program being killed mid-way.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QuillboxUpdate"));

    // Qt's own texts (the OK button, context menus) in Russian, like the rest of the window:
    // beside the program first, then Qt's translations.
    QTranslator qtTexts;
    for (const QString& dir :
         {QCoreApplication::applicationDirPath() + QStringLiteral("/translations"),
          QLibraryInfo::path(QLibraryInfo::TranslationsPath)}) {
        if (qtTexts.load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"),
                         QStringLiteral("_"), dir)) {
            QCoreApplication::installTranslator(&qtTexts);
            break;
        }
    }

    frmMain w;
    QObject::connect(&w, &frmMain::programEnded, &app, &QCoreApplication::quit);
    if (!w.Form_Load())
        return 0;
    w.show();
    return QApplication::exec();
}
