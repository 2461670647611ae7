// quillbox-mkmanual <Manual.md> <Manual.pdf>: lays the manual's Markdown out on A4 pages.
// Runs on the offscreen platform, so it needs no display on a build machine.
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextDocument>
#include <cstdio>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 3) {
        std::fputs("Использование: quillbox-mkmanual <Manual.md> <Manual.pdf>\n", stderr);
        return 2;
    }

    QFile source(args.at(1));
    if (!source.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "Не удалось открыть %s: %s\n", qPrintable(args.at(1)),
                     qPrintable(source.errorString()));
        return 1;
    }

    QTextDocument doc;
    // A face with Cyrillic letters on any Debian machine that has the usual fonts.
    QFont font;
    font.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans")});
    font.setPointSizeF(11);
    doc.setDefaultFont(font);
    doc.setMarkdown(QString::fromUtf8(source.readAll()));

    {
        // The writer finishes the file when it goes away.
        QPdfWriter writer(args.at(2));
        writer.setTitle(QStringLiteral("Руководство пользователя Quillbox"));
        writer.setCreator(QStringLiteral("Quillbox"));
        // QTextDocument::print() sets its own 2 cm margins inside the page.
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter));
        doc.print(&writer);
    }

    // QPdfWriter reports no write error itself: check that a PDF really came out.
    QFile result(args.at(2));
    if (!result.open(QIODevice::ReadOnly) || !result.read(5).startsWith("%PDF-")) {
        std::fprintf(stderr, "Не удалось записать %s\n", qPrintable(args.at(2)));
        return 1;
    }
    return 0;
}
