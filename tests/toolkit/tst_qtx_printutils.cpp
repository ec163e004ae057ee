/*
 * Tests the toolkit's export, print, preview and clipboard helpers without any user input.
 * installHooks replaces the dialog runner and the save-name asker, so every dialog returns at once
 * and each message box is recorded in m_boxes; answerName sets the file name the next save prompt
 * returns. The test widgets are Bands, which paints solid stripes whose pixels are easy to
 * predict, and Picture, which receives paint signals and counts the calls. Raster exports are read
 * back with QImage, while PDF and PostScript files are rasterised by ghostscript at kDpi and
 * probed at positions derived from the same A4 layout the exports use.
 */
#include "toolkit/qtx_printutils.h"
#include "support/box_closer.h"

#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QMessageBox>
#include <QPageLayout>
#include <QPainter>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QProcess>
#include <QStandardPaths>
#include <QStatusBar>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// A widget of solid colour bands of equal height, top to bottom.
class Bands : public QWidget
{
public:
    // resize alone sets the size the widget reports and paints at; the widget is never shown.
    Bands(int width, int height, QList<QColor> colours)
        : m_colours(std::move(colours))
    {
        resize(width, height);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const int count = m_colours.size();
        for (int i = 0; i < count; ++i) {
            // Band edges come from integer division, so the bands tile the height with no gaps.
            // Three colours on height 10 give rows 0–2, 3–5 and 6–9.
            const int top = height() * i / count;
            const int bottom = height() * (i + 1) / count;
            painter.fillRect(0, top, width(), bottom - top, m_colours.at(i));
        }
    }

private:
    QList<QColor> m_colours;
};

// Paints a red square of one inch (at printer resolution) or of 40 pixels.
class Picture : public QObject
{
    Q_OBJECT

public:
    // 40 suits pixel devices. scalableExport raises it to 1200 for printer output. calls counts
    // every paint and paintOn.
    int side = 40;
    int calls = 0;

public slots:
    void paint(QPainter* painter)
    {
        ++calls;
        painter->fillRect(0, 0, side, side, Qt::red);
    }

    // Draws nothing: paintOn only records which printer the preview asked to paint on, so the test
    // can compare it with the dialog's own printer.
    void paintOn(QPrinter* printer)
    {
        previewPrinter = printer;
        ++calls;
    }

    // A red to blue ramp one inch wide: no two neighbouring samples repeat.
    void ramp(QPainter* painter)
    {
        // Blue at x = 0 and red at x = 1200, filling a band 600 high. postScriptGradient samples
        // this band at tenths of its width.
        QLinearGradient gradient(0, 0, 1200, 0);
        gradient.setColorAt(0, QColor(0, 0, 255));
        gradient.setColorAt(1, QColor(255, 0, 0));
        painter->fillRect(0, 0, 1200, 600, gradient);
    }

public:
    QPrinter* previewPrinter = nullptr;
};

// What the runner records of each message box. shown is whatever BoxCloser::readable returns, and
// is compared as plain text.
struct Box
{
    QString title;
    QString text;
    QMessageBox::Icon icon;
    QString shown;   // as the user reads it
};

// A per-channel tolerance absorbs JPEG loss and ghostscript anti-aliasing. The default is 24; the
// gradient test uses 12.
bool near(QColor a, QColor b, int tolerance = 24)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
           && qAbs(a.blue() - b.blue()) <= tolerance;
}

// Formats a colour for failure messages only.
QString colourText(QColor c)
{
    return QStringLiteral("(%1,%2,%3)").arg(c.red()).arg(c.green()).arg(c.blue());
}

// The raster resolution passed to ghostscript. Probes convert layout positions to rendered pixels
// at this same value.
const int kDpi = 150;

// The printer coordinates that the exports use, to place expectations.
QPageLayout a4Layout(int* resolution)
{
    // Builds a high-resolution A4 PDF printer so the tests know the paint rectangle the exports
    // get. paintRectPixels at kDpi then places that same rectangle on the rendered page.
    QPrinter printer(QPrinter::HighResolution);
    printer.setPageSize(QPageSize(QPageSize::A4));
    printer.setOutputFormat(QPrinter::PdfFormat);
    *resolution = printer.resolution();
    return printer.pageLayout();
}

} // namespace

// m_proposals collects each proposed name, m_answer is what the asker returns (empty means
// cancelled), and m_dialogs counts the dialogs that were run.
class TestPrintUtils : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void firstProposal();
    void proposalFollowsLastExport();
    void cancelledExport();
    void suffixes_data();
    void suffixes();
    void unsupportedSuffix();
    void pixmapStacksWidgets();
    void pixmapSaveFailure();
    void namesInWarningsReadAsWritten_data();
    void namesInWarningsReadAsWritten();
    void jpegExport();
    void pageSlicing_data();
    void pageSlicing();
    void pagedExportFailure_data();
    void pagedExportFailure();
    void postScriptStructure();
    void printWithoutPrinter();
    void printStopsOnFlatPage();
    void paintScalesToDevice();
    void printDialog();
    void printDialogCancelled();
    void printerCannotBegin();
    void printWidgetToFile();
    void previewDialog();
    void clipCopyWidget();
    void scalableClipCopy();
    void scalableExport_data();
    void scalableExport();
    void scalablePrint();
    void postScriptGradient();

private:
    void installHooks();
    QString render(QString const& file, QStringList* pages);
    void answerName(QString const& name);

    QTemporaryDir m_dir;
    QList<Box> m_boxes;
    QStringList m_proposals;
    QString m_answer;
    int m_dialogs = 0;
};

void TestPrintUtils::initTestCase()
{
    // A fixed style keeps the dialog and message-box checks the same on every platform.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QVERIFY(m_dir.isValid());
}

// Every dialog is answered at once: message boxes are recorded, the rest rejected.
void TestPrintUtils::installHooks()
{
    // Returns Rejected for every dialog, so a print or preview dialog counts as cancelled and a
    // message box is just closed after its contents are recorded.
    qtx::setDialogRunner([this](QDialog* dialog) {
        ++m_dialogs;
        if (auto box = qobject_cast<QMessageBox*>(dialog))
            m_boxes.append({box->windowTitle(), box->text(), box->icon(),
                            velxtest::BoxCloser::readable(*box)});
        return int(QDialog::Rejected);
    });
    qtx::setSaveNameAsker([this](QWidget*, QString const& caption, QString const& proposal,
                                 QString const& filter) {
        // Any other caption or filter answers a name with no supported suffix and is left out of
        // m_proposals. The export then fails with the unsupported-format warning, and proposal
        // checks fail too.
        if (caption != QLatin1String("Export PDF/PS/PNG/JPG")
            || filter != QLatin1String("PDF/PS/PNG/JPG (*.pdf *.ps *.png *.jpg *.jpeg)"))
            return QStringLiteral("wrong caption or filter");
        m_proposals.append(proposal);
        return m_answer;
    });
}

void TestPrintUtils::init()
{
    // Several tests install their own runner, so each test starts from the standard hooks again.
    // The cleared answer makes the save prompt count as cancelled unless a test calls answerName.
    installHooks();
    m_boxes.clear();
    m_proposals.clear();
    m_answer.clear();
    m_dialogs = 0;
}

void TestPrintUtils::cleanup()
{
    // Clearing the clipboard stops one clipboard test from reading an image left by the test
    // before it.
    QGuiApplication::clipboard()->clear();
}

void TestPrintUtils::answerName(QString const& name)
{
    m_answer = name;
}

// Renders a PDF or PostScript file with ghostscript at kDpi; returns the error.
QString TestPrintUtils::render(QString const& file, QStringList* pages)
{
    // Callers compare against this exact string to skip when ghostscript is missing, rather than
    // fail.
    const QString gs = QStandardPaths::findExecutable(QStringLiteral("gs"));
    if (gs.isEmpty())
        return QStringLiteral("no gs");
    // A folder named after the file is emptied first, so pages from an earlier render of the same
    // name are not counted.
    const QString out = m_dir.filePath(QFileInfo(file).fileName() + QStringLiteral("-pages"));
    QDir(out).removeRecursively();
    QDir().mkpath(out);
    QProcess process;
    // -dSAFER limits file access; -dBATCH and -dNOPAUSE make ghostscript exit without prompts;
    // png16m writes 24-bit colour. The %03d pattern names pages p001, p002 and so on, so name
    // order is page order.
    process.start(gs, {QStringLiteral("-q"), QStringLiteral("-dSAFER"), QStringLiteral("-dBATCH"),
                       QStringLiteral("-dNOPAUSE"), QStringLiteral("-sDEVICE=png16m"),
                       QStringLiteral("-r%1").arg(kDpi), QStringLiteral("-sOutputFile=%1/p%03d.png").arg(out),
                       file});
    // A 60-second timeout, a crash or a nonzero exit code returns ghostscript's own output as the
    // error text.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0)
        return QStringLiteral("gs failed: ") + QString::fromLocal8Bit(process.readAllStandardError()
                                                                     + process.readAllStandardOutput());
    *pages = QDir(out).entryList({QStringLiteral("p*.png")}, QDir::Files, QDir::Name);
    // Turns the bare names into full paths for QImage.
    for (QString& page : *pages)
        page = out + QLatin1Char('/') + page;
    return QString();
}

void TestPrintUtils::firstProposal()
{
    // exportImageFile is global and outlives each test, and QtTest runs slots in declared order.
    // This check therefore sees the initial proposal only because it runs before any export. A
    // null widget with a cancelled prompt still shows the proposal and returns false.
    QCOMPARE(qtx::exportImageFile, QStringLiteral("Untitled.pdf"));
    QVERIFY(!qtx::exportImage(nullptr, nullptr, QStringLiteral("Export")));
    QCOMPARE(m_proposals, QStringList{QStringLiteral("Untitled.pdf")});
}

void TestPrintUtils::proposalFollowsLastExport()
{
    // A successful export stores the chosen name, and that name is proposed next time. The second
    // call is cancelled by the empty answer, yet its proposal is still recorded.
    Bands widget(20, 10, {Qt::red});
    const QString name = m_dir.filePath(QStringLiteral("a.png"));
    answerName(name);
    QVERIFY(qtx::exportImage(&widget, nullptr, QStringLiteral("Export")));
    QCOMPARE(qtx::exportImageFile, name);
    answerName(QString());
    QVERIFY(!qtx::exportImage(&widget, nullptr, QStringLiteral("Export")));
    QCOMPARE(m_proposals, (QStringList{QStringLiteral("Untitled.pdf"), name}));
}

void TestPrintUtils::cancelledExport()
{
    // The answer is empty after init, so this is a cancel: no message box is shown, no status
    // message is set, and the remembered name stays the same. The save prompt itself does not go
    // through the dialog runner, so m_dialogs stays 0.
    Bands widget(20, 10, {Qt::red});
    QStatusBar bar;
    const QString before = qtx::exportImageFile;
    QVERIFY(!qtx::exportImage(&widget, nullptr, QStringLiteral("Export"), &bar));
    QCOMPARE(m_dialogs, 0);
    QVERIFY(bar.currentMessage().isEmpty());
    QCOMPARE(qtx::exportImageFile, before);
}

void TestPrintUtils::suffixes_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QByteArray>("magic");
    // Suffixes match regardless of case. Each file is checked by comparing its first bytes with
    // the signature in the magic column.
    QTest::newRow("PNG upper case") << "upper.PNG" << QByteArray("\x89PNG");
    QTest::newRow("Jpeg mixed case") << "mixed.Jpeg" << QByteArray("\xff\xd8\xff");
    QTest::newRow("jpg") << "plain.jpg" << QByteArray("\xff\xd8\xff");
    QTest::newRow("pdf") << "doc.pdf" << QByteArray("%PDF");
    QTest::newRow("PS upper case") << "doc.PS" << QByteArray("%!PS-Adobe-3.0");
}

void TestPrintUtils::suffixes()
{
    QFETCH(QString, fileName);
    QFETCH(QByteArray, magic);
    Bands widget(80, 10, {Qt::red, Qt::blue});
    QStatusBar bar;
    const QString name = m_dir.filePath(fileName);
    answerName(name);
    QVERIFY(qtx::exportImage(&widget, nullptr, QStringLiteral("Export"), &bar));
    // Success shows a status message with the full name and no message box.
    QCOMPARE(m_boxes.size(), 0);
    QCOMPARE(bar.currentMessage(), QStringLiteral("Exported into %1").arg(name));
    QFile file(name);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.read(magic.size()), magic);
    QCOMPARE(qtx::exportImageFile, name);
    // No temporary file is left beside the export.
    QCOMPARE(QDir(m_dir.path()).entryList({QStringLiteral(".*.*")}, QDir::Files | QDir::Hidden),
             QStringList());
}

void TestPrintUtils::unsupportedSuffix()
{
    Bands widget(40, 20, {Qt::red});
    QStatusBar bar;
    // Presetting the name shows that a failed export leaves the remembered name as it was. The raw
    // box text uses line-break markup, while namesInWarningsReadAsWritten checks the readable
    // form.
    qtx::exportImageFile = m_dir.filePath(QStringLiteral("kept.pdf"));
    const QString name = m_dir.filePath(QStringLiteral("notes.txt"));
    answerName(name);
    QVERIFY(!qtx::exportImage(&widget, nullptr, QStringLiteral("My Title"), &bar));
    QCOMPARE(m_boxes.size(), 1);
    QCOMPARE(m_boxes.at(0).title, QStringLiteral("My Title"));
    QCOMPARE(m_boxes.at(0).icon, QMessageBox::Warning);
    QCOMPARE(m_boxes.at(0).text, QStringLiteral("Unsupported export format<br><br>") + name);
    QCOMPARE(qtx::exportImageFile, m_dir.filePath(QStringLiteral("kept.pdf")));
    QVERIFY(!QFileInfo::exists(name));
    QVERIFY(bar.currentMessage().isEmpty());
}

// A file name is shown as typed, never as mark-up, in both warnings that name it.
void TestPrintUtils::namesInWarningsReadAsWritten_data()
{
    // Names full of markup characters; in shown, %1 stands for the full path. In the second row
    // the markup sits in a folder that does not exist, which makes the write fail.
    QTest::addColumn<QString>("file");      // under the test folder
    QTest::addColumn<QString>("shown");     // %1 is the full name

    QTest::newRow("unsupported suffix") << "R&D <b>x</b> &amp; a<br>b.txt"
                                        << "Unsupported export format\n\n%1";
    QTest::newRow("cannot write") << "no<b>x</b>&amp;<br>R&D/out.png" << "Cannot write file %1.";
}

void TestPrintUtils::namesInWarningsReadAsWritten()
{
    QFETCH(QString, file);
    QFETCH(QString, shown);
    Bands widget(40, 20, {Qt::red});
    QString const name = m_dir.filePath(file);
    answerName(name);
    QVERIFY(!qtx::exportImage(&widget, nullptr, QStringLiteral("Export")));
    QCOMPARE(m_boxes.size(), 1);
    // Compares what the user reads, so markup in the name must not be interpreted.
    QCOMPARE(m_boxes.at(0).shown, shown.arg(name));
}

void TestPrintUtils::pixmapStacksWidgets()
{
    // Widgets stack top to bottom at the width of the widest. Null entries and zero-width widgets
    // add nothing: 100 + 50 rows give 300 by 150, even though the empty widget is 30 high.
    Bands first(300, 100, {Qt::red});
    Bands second(200, 50, {Qt::blue});
    Bands empty(0, 30, {Qt::green});
    const QString name = m_dir.filePath(QStringLiteral("stack.png"));
    answerName(name);
    QVERIFY(qtx::exportImages({&first, nullptr, &empty, &second}, nullptr, QStringLiteral("Export")));
    QImage image(name);
    QCOMPARE(image.size(), QSize(300, 150));
    QCOMPARE(QColor(image.pixel(150, 0)), QColor(Qt::red));
    QCOMPARE(QColor(image.pixel(299, 99)), QColor(Qt::red));
    QCOMPARE(QColor(image.pixel(0, 100)), QColor(Qt::blue));
    QCOMPARE(QColor(image.pixel(199, 149)), QColor(Qt::blue));
    // Beside the narrower widget the image stays white.
    QCOMPARE(QColor(image.pixel(200, 100)), QColor(Qt::white));
    QCOMPARE(QColor(image.pixel(299, 149)), QColor(Qt::white));
}

void TestPrintUtils::pixmapSaveFailure()
{
    Bands widget(40, 20, {Qt::red});
    QStatusBar bar;
    // Missing folders make the save fail. The warning carries the export's title and the full
    // name, and no status message is set.
    const QString name = m_dir.filePath(QStringLiteral("no/such/dir/out.png"));
    answerName(name);
    QVERIFY(!qtx::exportImage(&widget, nullptr, QStringLiteral("Export"), &bar));
    QCOMPARE(m_boxes.size(), 1);
    QCOMPARE(m_boxes.at(0).text, QStringLiteral("Cannot write file %1.").arg(name));
    QCOMPARE(m_boxes.at(0).title, QStringLiteral("Export"));
    QVERIFY(bar.currentMessage().isEmpty());

    // Nothing to paint gives no pixmap to paint on.
    Bands flat(40, 0, {Qt::red});
    // Clearing first means the count covers only the zero-height widget. That widget gives a
    // zero-size pixmap, which is reported as a device that cannot be opened.
    m_boxes.clear();
    answerName(m_dir.filePath(QStringLiteral("flat.png")));
    QVERIFY(!qtx::exportImage(&flat, nullptr, QStringLiteral("Export"), &bar));
    QCOMPARE(m_boxes.size(), 1);
    QCOMPARE(m_boxes.at(0).text, QStringLiteral("Cannot open painting device."));
}

void TestPrintUtils::jpegExport()
{
    // JPEG is lossy, hence near() instead of exact colours. Rows 4 and 28 lie well inside the two
    // 16-row bands.
    Bands widget(64, 32, {Qt::red, Qt::blue});
    const QString name = m_dir.filePath(QStringLiteral("bands.jpeg"));
    answerName(name);
    QVERIFY(qtx::exportImage(&widget, nullptr, QStringLiteral("Export")));
    QImage image(name);
    QCOMPARE(image.size(), QSize(64, 32));
    QVERIFY(near(image.pixel(32, 4), Qt::red));
    QVERIFY(near(image.pixel(32, 28), Qt::blue));
}

void TestPrintUtils::pageSlicing_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::newRow("pdf") << "pdf";
    QTest::newRow("ps") << "ps";
}

// On pages of 285 rows: a wide strip of 10 rows sets the scale, a narrow
// widget of 400 rows goes on over the page break, the next fits below it and
// the last is split. Narrow widgets keep the printer's page images small.
void TestPrintUtils::pageSlicing()
{
    QFETCH(QString, suffix);
    int resolution = 0;
    // The widest widget, 200 columns, fills the paint width. pageRows is how many widget rows fit
    // on one page, and it is pinned at 285 so the probe rows below stay valid.
    const QPageLayout layout = a4Layout(&resolution);
    const QRect paint = layout.paintRectPixels(resolution);
    const double scale = double(paint.width()) / 200;
    const int pageRows = int(paint.height() / scale);
    QCOMPARE(pageRows, 285);

    // Rows run: strip 0–9, tall 10–409. Page 1 ends at row 285, so tall's last 125 rows fill page
    // 2 rows 0–124. Middle takes 125–224, last gets 225–284 (60 rows), and its remaining 40 rows
    // land on page 3 rows 0–39.
    Bands strip(200, 10, {Qt::yellow});
    Bands tall(20, 400, {Qt::red});
    Bands middle(20, 100, {Qt::green});
    Bands last(20, 100, {Qt::blue});
    const QString name = m_dir.filePath(QStringLiteral("sliced.") + suffix);
    answerName(name);
    QVERIFY(qtx::exportImages({&strip, &tall, &middle, &last}, nullptr, QStringLiteral("Export")));
    QVERIFY(m_boxes.isEmpty());
    QStringList pages;
    const QString error = render(name, &pages);
    if (error == QLatin1String("no gs"))
        QSKIP("ghostscript is not installed");
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(pages.size(), 3);

    // The same layout at kDpi. perRow turns widget rows and columns into rendered pixels.
    const QRect paint150 = layout.paintRectPixels(kDpi);
    const QSize full150 = layout.fullRectPixels(kDpi).size();
    const double perRow = double(paint150.width()) / 200;
    auto y = [&](double row) { return paint150.top() + int(row * perRow); };
    auto x = [&](double column) { return paint150.left() + int(column * perRow); };
    struct Probe
    {
        int page;
        double column;
        double row;
        QColor colour;
    };
    // Probes sit a few rows away from each band edge to allow for rounding. Column 100 lies past
    // the 20-column widgets and must stay white.
    const QList<Probe> probes = {
        {0, 100, 5, Qt::yellow},   {0, 10, 12, Qt::red},     {0, 10, 283, Qt::red},
        {0, 100, 150, Qt::white},  {1, 10, 2, Qt::red},      {1, 10, 122, Qt::red},
        {1, 10, 127, Qt::green},   {1, 10, 222, Qt::green},  {1, 10, 228, Qt::blue},
        {1, 10, 283, Qt::blue},    {1, 100, 150, Qt::white}, {2, 10, 2, Qt::blue},
        {2, 10, 37, Qt::blue},     {2, 10, 42, Qt::white},   {2, 100, 20, Qt::white},
    };
    QList<QImage> images;
    for (QString const& page : pages) {
        images.append(QImage(page));
        QCOMPARE(images.last().size(), full150);
        // The margins stay white.
        QCOMPARE(QColor(images.last().pixel(paint150.left() / 2, paint150.top() / 2)), QColor(Qt::white));
    }
    for (Probe const& probe : probes) {
        const QColor seen = images.at(probe.page).pixel(x(probe.column), y(probe.row));
        QVERIFY2(near(seen, probe.colour),
                 qPrintable(QStringLiteral("page %1 row %2: %3").arg(probe.page + 1)
                                .arg(probe.row).arg(colourText(seen))));
    }
}

void TestPrintUtils::pagedExportFailure_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::newRow("pdf") << "pdf";
    QTest::newRow("ps") << "ps";
}

void TestPrintUtils::pagedExportFailure()
{
    QFETCH(QString, suffix);
    // PDF and PostScript fail the same way as PNG when the folder is missing.
    Bands widget(40, 20, {Qt::red});
    QStatusBar bar;
    const QString name = m_dir.filePath(QStringLiteral("missing/out.") + suffix);
    answerName(name);
    QVERIFY(!qtx::exportImage(&widget, nullptr, QStringLiteral("Export"), &bar));
    QCOMPARE(m_boxes.size(), 1);
    QCOMPARE(m_boxes.at(0).text, QStringLiteral("Cannot write file %1.").arg(name));
    QVERIFY(bar.currentMessage().isEmpty());

    // An existing file is replaced only by a complete export.
    const QString existing = m_dir.filePath(QStringLiteral("existing.") + suffix);
    // A three-byte file must end up larger than 100 bytes, which shows the export replaced it in
    // full.
    QFile file(existing);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("old");
    file.close();
    answerName(existing);
    QVERIFY(qtx::exportImage(&widget, nullptr, QStringLiteral("Export"), &bar));
    QVERIFY(QFileInfo(existing).size() > 100);
}

void TestPrintUtils::postScriptStructure()
{
    // At 100 columns wide, about 142 rows fit per page, so 500 rows need four pages: 3 * 142 = 426
    // rows, plus 74 more.
    Bands tall(100, 500, {Qt::red});
    const QString name = m_dir.filePath(QStringLiteral("structure.ps"));
    answerName(name);
    QVERIFY(qtx::exportImage(&tall, nullptr, QStringLiteral("Export")));
    QFile file(name);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY(text.startsWith("%!PS-Adobe-3.0\n"));
    QVERIFY(text.contains("\n%%LanguageLevel: 2\n"));
    // 595 by 842 points is A4.
    QVERIFY(text.contains("\n%%BoundingBox: 0 0 595 842\n"));
    QVERIFY(text.contains("\n%%Pages: 4\n"));
    QCOMPARE(text.count("\n%%Page: "), 4);
    QVERIFY(text.contains("\n%%Page: 4 4\n"));
    QVERIFY(text.contains(" image "));
    QVERIFY(text.endsWith("%%Trailer\n%%EOF\n"));
    // Seven-bit data in lines a document reader can scan.
    for (QByteArray const& line : text.split('\n')) {
        QVERIFY(line.size() <= 255);
        if (line.startsWith('%'))
            QVERIFY2(line.startsWith("%%") || line.startsWith("%!"), line.constData());
    }
    for (char c : text)
        QVERIFY(uchar(c) < 128);
}

void TestPrintUtils::printWithoutPrinter()
{
    Bands first(30, 20, {Qt::red});
    Bands flat(30, 0, {Qt::green});
    Bands narrow(0, 10, {Qt::green});
    Bands second(20, 10, {Qt::blue});
    QImage image(30, 40, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    // With no printer, the widgets are painted into the painter's image at their own size, because
    // the widest widget is 30, the image's width. Flat, null and zero-width entries are skipped,
    // so blue starts at row 20 and column 20 onward stays white. print ends the painter it was
    // given.
    qtx::print({&first, &flat, nullptr, &narrow, &second}, nullptr, &painter);
    QVERIFY(!painter.isActive());
    QCOMPARE(QColor(image.pixel(15, 19)), QColor(Qt::red));
    QCOMPARE(QColor(image.pixel(10, 20)), QColor(Qt::blue));
    QCOMPARE(QColor(image.pixel(19, 29)), QColor(Qt::blue));
    QCOMPARE(QColor(image.pixel(25, 25)), QColor(Qt::white));
    QCOMPARE(QColor(image.pixel(10, 30)), QColor(Qt::white));
}

void TestPrintUtils::printStopsOnFlatPage()
{
    // A page far wider than high leaves less than one widget row per page.
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(m_dir.filePath(QStringLiteral("flat.pdf")));
    printer.setFullPage(true);
    if (!printer.setPageLayout(QPageLayout(QPageSize(QSizeF(500, 1), QPageSize::Millimeter),
                                           QPageLayout::Portrait, QMarginsF())))
        QSKIP("the printer refuses a flat page");
    const QRect page = printer.pageLayout().paintRectPixels(printer.resolution());
    Bands widget(2, 50, {Qt::red});
    if (int(page.height() / (double(page.width()) / widget.width())) >= 1)
        QSKIP("the flat page still holds a row");
    QPainter painter;
    QVERIFY(painter.begin(&printer));
    qtx::print({&widget}, &printer, &painter);
    QVERIFY(!painter.isActive());
}

void TestPrintUtils::paintScalesToDevice()
{
    // The widget is scaled to the image width: 100 to 300 is a factor of 3, so red covers rows
    // 0–74, blue rows 75–149, and white starts at row 150.
    Bands widget(100, 50, {Qt::red, Qt::blue});
    QImage image(300, 300, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    qtx::paint(&widget, image, painter);
    QVERIFY(!painter.isActive());
    QCOMPARE(QColor(image.pixel(299, 70)), QColor(Qt::red));
    QCOMPARE(QColor(image.pixel(150, 80)), QColor(Qt::blue));
    QCOMPARE(QColor(image.pixel(150, 149)), QColor(Qt::blue));
    QCOMPARE(QColor(image.pixel(150, 151)), QColor(Qt::white));
}

void TestPrintUtils::printDialog()
{
    const QString output = m_dir.filePath(QStringLiteral("dialog.pdf"));
    QString title;
    bool printToFile = false;
    // Accepts only the print dialog, after pointing its printer at a file. The test reads the
    // dialog's title and its print-to-file option along the way.
    qtx::setDialogRunner([&](QDialog* dialog) {
        auto printDialog = qobject_cast<QPrintDialog*>(dialog);
        if (!printDialog)
            return int(QDialog::Rejected);
        title = dialog->windowTitle();
        printToFile = printDialog->testOption(QAbstractPrintDialog::PrintToFile);
        printDialog->printer()->setOutputFileName(output);
        return int(QDialog::Accepted);
    });
    QPrinter* printer = nullptr;
    QPainter* painter = nullptr;
    const bool ok = qtx::getPrinter(printer, painter, nullptr);
    // The runner captures this test's locals by reference, so it is replaced before any check can
    // return early.
    installHooks();
    QVERIFY(ok);
    QCOMPARE(title, QStringLiteral("Print Document"));
    QVERIFY(printToFile);
    QVERIFY(printer && painter && painter->isActive());
    // The caller owns what getPrinter returns: it must end the painter and delete both objects.
    // The file has content only once painting has ended.
    QCOMPARE(printer->resolution(), 1200);
    QCOMPARE(printer->pageLayout().pageSize().id(), QPageSize::A4);
    painter->end();
    delete painter;
    delete printer;
    QVERIFY(QFileInfo(output).size() > 0);
}

void TestPrintUtils::printDialogCancelled()
{
    // Both pointers start non-null, so the checks prove that a rejected dialog sets them to null.
    QPrinter* printer = reinterpret_cast<QPrinter*>(this);
    QPainter* painter = reinterpret_cast<QPainter*>(this);
    QStatusBar bar;
    QVERIFY(!qtx::getPrinter(printer, painter, nullptr));
    QCOMPARE(m_dialogs, 1);
    QVERIFY(!printer);
    QVERIFY(!painter);
    QVERIFY(m_boxes.isEmpty());
    Bands widget(20, 20, {Qt::red});
    // A cancelled print returns false and leaves the status bar empty.
    QVERIFY(!qtx::printWidget(&widget, nullptr, &bar));
    QVERIFY(bar.currentMessage().isEmpty());
}

void TestPrintUtils::printerCannotBegin()
{
    QString device;
    // Message boxes are recorded and closed with Ok. The print dialog is accepted with an output
    // file in a missing folder, so beginning to paint fails, and the warning must name the printer
    // read here.
    qtx::setDialogRunner([&](QDialog* dialog) {
        if (auto box = qobject_cast<QMessageBox*>(dialog)) {
            m_boxes.append({box->windowTitle(), box->text(), box->icon(),
                            velxtest::BoxCloser::readable(*box)});
            return int(QMessageBox::Ok);
        }
        auto printDialog = qobject_cast<QPrintDialog*>(dialog);
        printDialog->printer()->setOutputFileName(m_dir.filePath(QStringLiteral("none/x.pdf")));
        device = printDialog->printer()->printerName();
        return int(QDialog::Accepted);
    });
    QPrinter* printer = nullptr;
    QPainter* painter = nullptr;
    const bool ok = qtx::getPrinter(printer, painter, nullptr);
    installHooks();
    QVERIFY(!ok);
    QVERIFY(!printer);
    QVERIFY(!painter);
    QCOMPARE(m_boxes.size(), 1);
    QCOMPARE(m_boxes.at(0).title, QStringLiteral("Print Error"));
    QCOMPARE(m_boxes.at(0).icon, QMessageBox::Warning);
    QCOMPARE(m_boxes.at(0).text, QStringLiteral("Printing <b>is not possible</b>.<br>Device: ") + device);
}

void TestPrintUtils::printWidgetToFile()
{
    const QString output = m_dir.filePath(QStringLiteral("printed.pdf"));
    qtx::setDialogRunner([&](QDialog* dialog) {
        // Every dialog here is treated as a print dialog and accepted with the same output file.
        qobject_cast<QPrintDialog*>(dialog)->printer()->setOutputFileName(output);
        return int(QDialog::Accepted);
    });
    Bands widget(400, 100, {Qt::red, Qt::blue});
    QStatusBar bar;
    const bool withBar = qtx::printWidget(&widget, nullptr, &bar);
    // Both calls write the same file, so only the second print survives: two copies stacked into
    // 200 rows. Red and blue alternate at 25-row centres, and row 225 is white.
    const bool withoutBar = qtx::printWidgets({&widget, &widget}, nullptr, nullptr);
    installHooks();
    QVERIFY(withBar);
    QVERIFY(withoutBar);
    QCOMPARE(bar.currentMessage(), QStringLiteral("Printed."));
    QStringList pages;
    const QString error = render(output, &pages);
    if (error == QLatin1String("no gs"))
        QSKIP("ghostscript is not installed");
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(pages.size(), 1);
    int resolution = 0;
    const QRect paint = a4Layout(&resolution).paintRectPixels(kDpi);
    const QImage image(pages.first());
    const double perRow = double(paint.width()) / 400;
    QVERIFY(near(image.pixel(paint.center().x(), paint.top() + int(25 * perRow)), Qt::red));
    QVERIFY(near(image.pixel(paint.center().x(), paint.top() + int(75 * perRow)), Qt::blue));
    QVERIFY(near(image.pixel(paint.center().x(), paint.top() + int(125 * perRow)), Qt::red));
    QVERIFY(near(image.pixel(paint.center().x(), paint.top() + int(175 * perRow)), Qt::blue));
    QVERIFY(near(image.pixel(paint.center().x(), paint.top() + int(225 * perRow)), Qt::white));
}

void TestPrintUtils::previewDialog()
{
    Picture picture;
    QString title;
    QPrinter* dialogPrinter = nullptr;
    qtx::setDialogRunner([&](QDialog* dialog) {
        auto preview = qobject_cast<QPrintPreviewDialog*>(dialog);
        if (!preview)
            return int(QDialog::Rejected);
        title = preview->windowTitle();
        dialogPrinter = preview->printer();
        // Emits the signal as a real preview would, then rejects. getPrinterPreview must route the
        // signal to the given slot once, and return false with both outputs null.
        emit preview->paintRequested(dialogPrinter);
        return int(QDialog::Rejected);
    });
    QPrinter* printer = nullptr;
    QPainter* painter = nullptr;
    const bool ok = qtx::getPrinterPreview(printer, painter, nullptr, &picture,
                                           SLOT(paintOn(QPrinter*)));
    installHooks();
    QVERIFY(!ok);
    QVERIFY(!printer && !painter);
    QCOMPARE(title, QStringLiteral("Print Document"));
    QCOMPARE(picture.calls, 1);
    QVERIFY(dialogPrinter);
    QCOMPARE(picture.previewPrinter, dialogPrinter);
}

void TestPrintUtils::clipCopyWidget()
{
    Bands widget(30, 20, {Qt::red, Qt::blue});
    // The clipboard receives the widget at its own size.
    qtx::clipCopy(&widget);
    const QImage image = QGuiApplication::clipboard()->image(QClipboard::Clipboard);
    QCOMPARE(image.size(), QSize(30, 20));
    QCOMPARE(QColor(image.pixel(15, 2)), QColor(Qt::red));
    QCOMPARE(QColor(image.pixel(15, 17)), QColor(Qt::blue));
}

void TestPrintUtils::scalableClipCopy()
{
    qtx::PrintScalable scalable;
    Picture picture;
    connect(&scalable, &qtx::PrintScalable::paintPicture, &picture, &Picture::paint);
    // The requested 100 by 60 is the image size. The 40-pixel square leaves (70, 50) white.
    scalable.clipCopy(100, 60);
    const QImage image = QGuiApplication::clipboard()->image(QClipboard::Clipboard);
    QCOMPARE(image.size(), QSize(100, 60));
    QCOMPARE(QColor(image.pixel(20, 20)), QColor(Qt::red));
    QCOMPARE(QColor(image.pixel(70, 50)), QColor(Qt::white));
}

void TestPrintUtils::scalableExport_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::newRow("png") << "png";
    QTest::newRow("pdf") << "pdf";
    QTest::newRow("ps") << "ps";
}

void TestPrintUtils::scalableExport()
{
    QFETCH(QString, suffix);
    qtx::PrintScalable scalable;
    Picture picture;
    connect(&scalable, &qtx::PrintScalable::paintPicture, &picture, &Picture::paint);
    const QString name = m_dir.filePath(QStringLiteral("scalable.") + suffix);
    answerName(name);
    if (suffix == QLatin1String("png")) {
        // Raster output uses the requested 80 by 50, so the 40-pixel square ends before (60, 10).
        QVERIFY(scalable.exportImage(nullptr, QStringLiteral("Export"), 80, 50));
        const QImage image(name);
        QCOMPARE(image.size(), QSize(80, 50));
        QCOMPARE(QColor(image.pixel(39, 39)), QColor(Qt::red));
        QCOMPARE(QColor(image.pixel(60, 10)), QColor(Qt::white));
        return;
    }
    picture.side = 1200; // one inch in printer pixels
    // Painted once on the printer. After rendering, the square must reach about one inch, kDpi
    // pixels, past the paint corner, so 80 by 50 does not limit vector output.
    QVERIFY(scalable.exportImage(nullptr, QStringLiteral("Export"), 80, 50));
    QCOMPARE(picture.calls, 1);
    QStringList pages;
    const QString error = render(name, &pages);
    if (error == QLatin1String("no gs"))
        QSKIP("ghostscript is not installed");
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(pages.size(), 1);
    int resolution = 0;
    const QRect paint = a4Layout(&resolution).paintRectPixels(kDpi);
    const QImage image(pages.first());
    QVERIFY(near(image.pixel(paint.left() + 2, paint.top() + 2), Qt::red));
    QVERIFY(near(image.pixel(paint.left() + kDpi - 3, paint.top() + kDpi - 3), Qt::red));
    QVERIFY(near(image.pixel(paint.left() + kDpi + 3, paint.top() + 10), Qt::white));
    QVERIFY(near(image.pixel(paint.left() + 10, paint.top() + kDpi + 3), Qt::white));
}

void TestPrintUtils::scalablePrint()
{
    const QString output = m_dir.filePath(QStringLiteral("scalable-print.pdf"));
    qtx::setDialogRunner([&](QDialog* dialog) {
        qobject_cast<QPrintDialog*>(dialog)->printer()->setOutputFileName(output);
        return int(QDialog::Accepted);
    });
    qtx::PrintScalable scalable;
    Picture picture;
    connect(&scalable, &qtx::PrintScalable::paintPicture, &picture, &Picture::paint);
    // printWidget runs the print dialog and paints the picture once on the chosen printer.
    const bool ok = scalable.printWidget(nullptr);
    installHooks();
    QVERIFY(ok);
    QCOMPARE(picture.calls, 1);
    QVERIFY(QFileInfo(output).size() > 0);
}

void TestPrintUtils::postScriptGradient()
{
    qtx::PrintScalable scalable;
    Picture picture;
    connect(&scalable, &qtx::PrintScalable::paintPicture, &picture, &Picture::ramp);
    const QString name = m_dir.filePath(QStringLiteral("ramp.ps"));
    answerName(name);
    QVERIFY(scalable.exportImage(nullptr, QStringLiteral("Export"), 10, 10));
    QStringList pages;
    const QString error = render(name, &pages);
    if (error == QLatin1String("no gs"))
        QSKIP("ghostscript is not installed");
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(pages.size(), 1);
    int resolution = 0;
    const QRect paint = a4Layout(&resolution).paintRectPixels(kDpi);
    const QImage image(pages.first());
    // Samples one row 30 pixels down, at tenths of an inch. At step 3, offset = 45 gives the
    // expected (76, 0, 179), since 255 * 45 / 150 = 76. Tolerance 12 requires a smooth ramp,
    // closer than the default.
    for (int step = 1; step < 10; ++step) {
        const int offset = kDpi * step / 10;
        const QColor expected(255 * offset / kDpi, 0, 255 - 255 * offset / kDpi);
        const QColor seen = image.pixel(paint.left() + offset, paint.top() + 30);
        QVERIFY2(near(seen, expected, 12), qPrintable(colourText(seen) + QStringLiteral(" for ")
                                                      + colourText(expected)));
    }
    // The filled band ends one inch across and, at 600 of 1200 printer pixels, half an inch down;
    // just past either edge must be white.
    QVERIFY(near(image.pixel(paint.left() + kDpi + 5, paint.top() + 30), Qt::white));
    QVERIFY(near(image.pixel(paint.left() + 30, paint.top() + kDpi / 2 + 5), Qt::white));
}

// The helpers open dialogs and widgets, which need the QApplication that QTEST_MAIN creates in a
// widgets build.
QTEST_MAIN(TestPrintUtils)
#include "tst_qtx_printutils.moc"
