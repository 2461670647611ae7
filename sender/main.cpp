#include "frmMain.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Quillbox"));
    QApplication::setApplicationName(QStringLiteral("Quillbox"));
    frmMain w;
    w.show();
    return QApplication::exec();
}
