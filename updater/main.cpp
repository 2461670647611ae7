#include "frmMain.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QuillboxUpdate"));
    frmMain w;
    QObject::connect(&w, &frmMain::programEnded, &app, &QCoreApplication::quit);
    if (!w.Form_Load())
        return 0;
    w.show();
    return QApplication::exec();
}
