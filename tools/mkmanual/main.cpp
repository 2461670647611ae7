// quillbox-mkmanual <Manual.md> <Manual.pdf>: lays the manual's Markdown out on A4 pages.
// Runs on the offscreen platform, so it needs no display on a build machine.
#include <QBuffer>
#include <QDateTime>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QHashSeed>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QSaveFile>
#include <QTextDocument>
#include <QTimeZone>
#include <cstdio>

// QPdfWriter stamps the clock's time as the creation date and has no setter for it. The tool
// runs in UTC, so the stamp is always "(D:YYYYMMDDHHmmSSZ)"; a release puts SOURCE_DATE_EPOCH's
// time over its digits, same length, so the offsets in the file's cross-reference table hold.
static bool setCreationDate(QByteArray& pdf)
{
    const QByteArray epoch = qgetenv("SOURCE_DATE_EPOCH");
    if (epoch.isEmpty())
        return true;
    bool ok = false;
    const qint64 secs = epoch.toLongLong(&ok);
    const QByteArray date = QDateTime::fromSecsSinceEpoch(secs, QTimeZone::utc())
                                .toString(QStringLiteral("yyyyMMddHHmmss"))
                                .toLatin1();
    if (!ok || date.size() != 14) {
        std::fprintf(stderr, "SOURCE_DATE_EPOCH не число секунд: %s\n", epoch.constData());
        return false;
    }

    static const QByteArray key = "/CreationDate (D:";
    const qsizetype at = pdf.indexOf(key);
    const qsizetype digits = at + key.size();
    bool stamped = at >= 0 && pdf.indexOf(key, digits) < 0 && pdf.size() >= digits + 16 &&
                   pdf.mid(digits + 14, 2) == "Z)";
    for (qsizetype i = digits; stamped && i < digits + 14; ++i)
        stamped = pdf.at(i) >= '0' && pdf.at(i) <= '9';
    if (!stamped) {
        std::fputs("Дата создания в PDF не в том виде, что пишет Qt 6.4\n", stderr);
        return false;
    }
    pdf.replace(digits, 14, date);
    return true;
}

int main(int argc, char** argv)
{
    // The writer keeps its fonts in a hash: with Qt's random seed their objects come out in
    // another order from run to run.
    QHashSeed::setDeterministicGlobalSeed();
    // The clock's stamp in UTC, of one length: see setCreationDate().
    qputenv("TZ", "UTC");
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

    QBuffer pdf;
    pdf.open(QIODevice::WriteOnly);
    {
        // The writer finishes the file when it goes away.
        QPdfWriter writer(&pdf);
        writer.setTitle(QStringLiteral("Руководство пользователя Quillbox"));
        writer.setCreator(QStringLiteral("Quillbox"));
        // QTextDocument::print() sets its own 2 cm margins inside the page.
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter));
        doc.print(&writer);
    }

    // QPdfWriter reports no error itself: check that a PDF really came out.
    QByteArray bytes = pdf.buffer();
    if (!bytes.startsWith("%PDF-")) {
        std::fputs("QPdfWriter не выдал PDF\n", stderr);
        return 1;
    }
    if (!setCreationDate(bytes))
        return 1;
    QSaveFile result(args.at(2));
    if (!result.open(QIODevice::WriteOnly) || result.write(bytes) != bytes.size() ||
        !result.commit()) {
        std::fprintf(stderr, "Не удалось записать %s: %s\n", qPrintable(args.at(2)),
                     qPrintable(result.errorString()));
        return 1;
    }
    return 0;
}
