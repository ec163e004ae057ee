/*
 * Prints, exports and copies Qt widgets. Widgets with area are stacked top to bottom, scaled to
 * the page width and cut into page-high slices. The same plan drives a QPrinter, a PDF written
 * under a temporary name and renamed on success, and a PostScript file holding one run-length and
 * ASCII85 coded RGB image per page. PNG and JPG exports paint the stack unscaled onto a white
 * pixmap. PrintScalable offers the same outputs through its paintPicture signal, whose receivers
 * do the painting. Dialogs and the save-name prompt can be replaced through setDialogRunner and
 * setSaveNameAsker.
 */
#include "toolkit/qtx_printutils.h"

#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QMessageBox>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QSaveFile>
#include <QStatusBar>
#include <QTemporaryFile>
#include <QVector>
#include <QWidget>

#include <cmath>
#include <cstdio>
#include <memory>

#include <sys/stat.h>

namespace qtx {

// Last accepted export name; askExportName proposes it and stores each accepted name here.
QString exportImageFile = QStringLiteral("Untitled.pdf");

namespace {

// Empty unless set; runDialog then falls back to exec() and askExportName to QFileDialog.
DialogRunner dialogRunner;
SaveNameAsker saveNameAsker;

const QWidget::RenderFlags kRenderFlags = QWidget::DrawWindowBackground | QWidget::DrawChildren;
// Milliseconds a status bar message stays shown.
const int kStatusTime = 4000;
// Resolution of the page images of a PostScript export.
const int kPostScriptDpi = 150;

int runDialog(QDialog* dialog)
{
    // A set runner replaces the modal exec(), and its int is taken as the dialog result.
    return dialogRunner ? dialogRunner(dialog) : dialog->exec();
}

// The texts name files as the user typed them: the caller says how the box reads them.
void showWarning(QWidget* parent, QString const& title, QString const& text, Qt::TextFormat format)
{
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(format);
    runDialog(&box);
}

QString cannotWrite(QString const& fileName)
{
    return QStringLiteral("Cannot write file %1.").arg(fileName);
}

// Every printer here is high resolution on A4; the PDF and PostScript exports take their page
// layout from one too, so all outputs share one page.
QPrinter* newPrinter()
{
    auto printer = new QPrinter(QPrinter::HighResolution);
    printer->setPageSize(QPageSize(QPageSize::A4));
    return printer;
}

QRect pageRect(QPrinter const& printer)
{
    // Printable area in device pixels at the printer's resolution, the unit the page plan scales
    // to.
    return printer.pageLayout().paintRectPixels(printer.resolution());
}

// A widget without area has nothing to print and would stall the page loop.
QList<QWidget*> printable(QList<QWidget*> const& widgets)
{
    QList<QWidget*> list;
    for (QWidget* widget : widgets) {
        if (widget && widget->width() > 0 && widget->height() > 0)
            list.append(widget);
    }
    return list;
}

// Size of the widgets stacked one below the other at the left edge.
QSize stackSize(QList<QWidget*> const& list)
{
    // Example: widgets of 300x100 and 200x50 give 300x150.
    QSize size(0, 0);
    for (QWidget* widget : list) {
        size.setWidth(qMax(size.width(), widget->width()));
        size.setHeight(size.height() + widget->height());
    }
    return size;
}

// One band of a widget: rows rows starting at sourceY of the widget are drawn at targetY of page
// page, all in unscaled widget pixels.
struct Slice
{
    QWidget* widget;
    int sourceY;
    int rows;
    int targetY;
    int page;
};

// Cuts the stacked widgets into pages of pageHeight rows; a widget that does
// not fit in the rest of a page continues at the top of the next.
QVector<Slice> cutPages(QList<QWidget*> const& list, int pageHeight)
{
    QVector<Slice> slices;
    // An empty stack has height 0 and so gets no slices; pageCount then still reports one page.
    if (pageHeight < 1)
        return slices;
    int page = 0;
    int used = 0;
    for (QWidget* widget : list) {
        const int height = widget->height();
        int done = 0;
        while (done < height) {
            // Example: pageHeight 100, widgets of 60 and 70 rows: the first fills rows 0-59 of
            // page 0, the second puts 40 rows at 60 on page 0 and its last 30 at 0 on page 1.
            const int rows = qMin(height - done, pageHeight - used);
            // rows is 0 only when the page is already full; the loop then just moves to the next
            // page.
            if (rows > 0)
                slices.append({widget, done, rows, used, page});
            done += rows;
            used += rows;
            if (done < height) {
                ++page;
                used = 0;
            }
        }
    }
    return slices;
}

// Only the widget's own area is drawn: the render would otherwise fill the
// rest of the row with window background instead of leaving the page blank.
void renderSlice(QPainter& painter, Slice const& slice, int width)
{
    const int columns = qMin(width, slice.widget->width());
    slice.widget->render(&painter, QPoint(0, slice.targetY),
                         QRegion(0, slice.sourceY, columns, slice.rows), kRenderFlags);
}

// The stacked widgets laid out on pages of a given paint rectangle.
struct PagePlan
{
    int width = 0;
    double scale = 1.0;
    QVector<Slice> slices;

    // An empty plan still counts one page, so the PostScript export writes a blank white page.
    int pageCount() const { return slices.isEmpty() ? 1 : slices.last().page + 1; }

    void paintPage(QPainter& painter, int page) const
    {
        // The scale multiplies into the transform the painter already has, such as the offset and
        // factor from setUpPainter.
        painter.scale(scale, scale);
        for (Slice const& slice : slices) {
            if (slice.page == page)
                renderSlice(painter, slice, width);
        }
    }
};

PagePlan planPages(QList<QWidget*> const& widgets, QRect const* page)
{
    const QList<QWidget*> list = printable(widgets);
    const QSize size = stackSize(list);
    PagePlan plan;
    plan.width = size.width();
    int pageHeight = size.height();
    // Example: an 800 pixel wide stack on a 4000 by 5600 pixel page gives scale 5 and pages of
    // 1120 widget rows. Without a page the whole stack is one page at scale 1.
    if (page && plan.width > 0) {
        plan.scale = double(page->width()) / plan.width;
        pageHeight = int(page->height() / plan.scale);
    }
    plan.slices = cutPages(list, pageHeight);
    return plan;
}

bool printPlan(PagePlan const& plan, QPrinter* printer, QPainter& painter)
{
    int page = 0;
    painter.scale(plan.scale, plan.scale);
    for (Slice const& slice : plan.slices) {
        // newPage is called once for each page boundary before the slice; with no printer there is
        // no page turn, and all slices go on the one painter.
        for (; printer && page < slice.page; ++page)
            printer->newPage();
        renderSlice(painter, slice, plan.width);
    }
    // The painter is ended here, and whether ending succeeded is the result of the whole print.
    return painter.end();
}

bool printOn(QList<QWidget*> const& widgets, QPrinter* printer, QPainter& painter)
{
    if (!printer)
        return printPlan(planPages(widgets, nullptr), nullptr, painter);
    const QRect page = pageRect(*printer);
    return printPlan(planPages(widgets, &page), printer, painter);
}

// Takes over printer: on any failure it deletes it and sets both pointers to null; on success the
// caller owns both, with painting begun.
bool beginOnPrinter(bool accepted, QPrinter*& printer, QPainter*& painter, QWidget* parent)
{
    painter = nullptr;
    if (accepted) {
        painter = new QPainter;
        if (painter->begin(printer))
            return true;
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Print Error"),
                        QStringLiteral("Printing <b>is not possible</b>.<br>Device: ")
                            + printer->printerName(),
                        QMessageBox::NoButton, parent);
        runDialog(&box);
        delete painter;
        painter = nullptr;
    }
    delete printer;
    printer = nullptr;
    return false;
}

mode_t createMode(QString const& target)
{
    // Mode for the new file: the target's permission bits when it exists, else 0666 less the
    // umask, which can only be read by setting it and restoring it. Example: umask 022 gives 0644.
    struct stat st;
    if (::stat(QFile::encodeName(target).constData(), &st) == 0)
        return st.st_mode & 07777;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// A file that another writer (the PDF engine) fills under a temporary name
// beside the target; it takes the target's name only when complete.
class PendingFile
{
public:
    explicit PendingFile(QString const& target)
        : m_target(target)
    {
        const QFileInfo info(target);
        // Example: target /tmp/a.pdf gives /tmp/.a.pdf.XXXXXX, the Xs replaced by QTemporaryFile;
        // staying in the same directory keeps the later rename within one file system.
        m_file.setFileTemplate(info.absolutePath() + QLatin1String("/.") + info.fileName()
                               + QLatin1String(".XXXXXX"));
    }

    bool reserve()
    {
        // Creating and closing the file reserves a unique name; the PDF engine opens it again by
        // that name.
        if (!m_file.open())
            return false;
        m_file.close();
        // chmod gives the temporary file the mode the target has or would get, so the renamed file
        // keeps it.
        return ::chmod(QFile::encodeName(m_file.fileName()).constData(),
                       createMode(m_target)) == 0;
    }

    QString name() const { return m_file.fileName(); }

    bool commit()
    {
        // rename puts the file under the target's name in one step; only after success is
        // autoRemove turned off, so a failed commit still deletes the temporary file.
        if (::rename(QFile::encodeName(m_file.fileName()).constData(),
                     QFile::encodeName(m_target).constData()) != 0)
            return false;
        m_file.setAutoRemove(false);
        return true;
    }

private:
    QString m_target;
    QTemporaryFile m_file;
};

// Returns an error text, empty on success.
QString exportPdf(QString const& fileName,
                  std::function<bool(QPrinter&, QPainter&)> const& paintAll)
{
    std::unique_ptr<QPrinter> printer(newPrinter());
    printer->setOutputFormat(QPrinter::PdfFormat);
    PendingFile file(fileName);
    if (!file.reserve())
        return cannotWrite(fileName);
    printer->setOutputFileName(file.name());
    QPainter painter;
    if (!painter.begin(printer.get()))
        return cannotWrite(fileName);
    // paintAll ends the painter; a false result, a printer error state or a failed rename all
    // report the same write error.
    if (!paintAll(*printer, painter) || printer->printerState() == QPrinter::Error
        || !file.commit())
        return cannotWrite(fileName);
    return QString();
}

// Encodes for PostScript RunLengthDecode: a byte 257-n before one byte repeated n times (2 to
// 128), or n-1 before n literal bytes (1 to 128), ending with 128. Example: AAAB gives 254 'A' 0
// 'B' 128.
QByteArray runLengthEncode(QByteArray const& in)
{
    QByteArray out;
    out.reserve(in.size() / 2 + 16);
    const char* data = in.constData();
    const int size = in.size();
    int i = 0;
    while (i < size) {
        int run = 1;
        while (i + run < size && run < 128 && data[i + run] == data[i])
            ++run;
        if (run >= 2) {
            out.append(char(257 - run));
            out.append(data[i]);
            i += run;
            continue;
        }
        const int start = i;
        int length = 0;
        // A literal stops before any byte that begins a repeat, so the repeat is coded as a run.
        while (i < size && length < 128 && !(i + 1 < size && data[i + 1] == data[i])) {
            ++i;
            ++length;
        }
        if (length == 0) { // a run starts at the last byte of a long literal
            ++i;
            length = 1;
        }
        out.append(char(length - 1));
        out.append(data + start, length);
    }
    out.append(char(128));
    return out;
}

class Ascii85Encoder
{
public:
    explicit Ascii85Encoder(QByteArray& out)
        : m_out(out)
    {
    }

    // Writes ASCII85: each 4 bytes become 5 characters from '!' up, a final group of n bytes is
    // zero-padded and written as n+1 characters, and '~>' ends the data.
    void encode(QByteArray const& in)
    {
        m_out.reserve(m_out.size() + in.size() / 4 * 5 + in.size() / 300 + 16);
        const auto* data = reinterpret_cast<unsigned char const*>(in.constData());
        const int size = in.size();
        int i = 0;
        for (; i + 4 <= size; i += 4)
            group(data + i, 4);
        if (i < size)
            group(data + i, size - i);
        m_out.append("~>\n");
    }

private:
    void group(unsigned char const* bytes, int count)
    {
        quint32 value = 0;
        for (int k = 0; k < 4; ++k)
            value = (value << 8) | (k < count ? bytes[k] : 0u);
        // 'z' is used only for a full group; a short zero group keeps its n+1 digits so the
        // decoder knows its length.
        if (count == 4 && value == 0) {
            put('z');
            return;
        }
        char digits[5];
        // Base-85 digits, most significant first. Example: the group 0,0,0,1 gives value 1 and the
        // digits !!!!".
        for (int k = 4; k >= 0; --k) {
            digits[k] = char('!' + value % 85);
            value /= 85;
        }
        for (int k = 0; k <= count; ++k)
            put(digits[k]);
    }

    void put(char c)
    {
        // A data line must not look like a comment to a document reader.
        if (m_column == 0 && c == '%')
            m_out.append(' ');
        m_out.append(c);
        // Each line breaks after 75 counted characters, keeping lines short.
        if (++m_column == 75) {
            m_out.append('\n');
            m_column = 0;
        }
    }

    QByteArray& m_out;
    int m_column = 0;
};

QString points(double value)
{
    return QString::number(value, 'f', 2);
}

// Writes PostScript Level 2: each page is one RGB image of the page as the
// PDF export would lay it out, run-length coded in ASCII85.
class PostScriptWriter
{
public:
    // Layout and resolution come from a PDF printer, so a PostScript page matches the PDF export's
    // page.
    explicit PostScriptWriter(QString const& fileName)
        : m_fileName(fileName)
        , m_file(fileName)
    {
        std::unique_ptr<QPrinter> printer(newPrinter());
        printer->setOutputFormat(QPrinter::PdfFormat);
        m_layout = printer->pageLayout();
        m_resolution = printer->resolution();
    }

    QRect pageRect() const { return m_layout.paintRectPixels(m_resolution); }

    bool open(int pages)
    {
        if (!m_file.open(QIODevice::WriteOnly))
            return false;
        // Paper in points; the bounding box rounds up to whole points, while the high-resolution
        // box and PageSize keep two decimals.
        const QRectF paper = m_layout.fullRect(QPageLayout::Point);
        // The header is seven-bit text, one comment a line.
        QString title = QFileInfo(m_fileName).fileName();
        // Characters outside printable ASCII become '?', so a line break in the file name cannot
        // end the title comment early.
        for (QChar& c : title) {
            if (c.unicode() < 0x20 || c.unicode() > 0x7e)
                c = QLatin1Char('?');
        }
        const QString head = QStringLiteral(
            "%!PS-Adobe-3.0\n"
            "%%Creator: qtx\n"
            "%%Title: %1\n"
            "%%Pages: %2\n"
            "%%PageOrder: Ascend\n"
            "%%BoundingBox: 0 0 %3 %4\n"
            "%%HiResBoundingBox: 0 0 %5 %6\n"
            "%%DocumentData: Clean7Bit\n"
            "%%LanguageLevel: 2\n"
            "%%EndComments\n"
            "%%BeginProlog\n"
            "%%EndProlog\n"
            "%%BeginSetup\n"
            "%%BeginFeature: *PageSize A4\n"
            "<< /PageSize [%5 %6] >> setpagedevice\n"
            "%%EndFeature\n"
            "%%EndSetup\n")
            .arg(title).arg(pages)
            .arg(int(std::ceil(paper.width()))).arg(int(std::ceil(paper.height())))
            .arg(points(paper.width()), points(paper.height()));
        m_paper = paper.size();
        // toLatin1 loses nothing here, as the title was made printable ASCII and the rest is ASCII
        // text and numbers.
        return write(head.toLatin1());
    }

    QImage pageImage() const
    {
        // The image covers the whole paper at kPostScriptDpi, margins included; A4 at 150 dpi is
        // about 1240 by 1754 pixels.
        QImage image(m_layout.fullRectPixels(kPostScriptDpi).size(), QImage::Format_RGB32);
        image.fill(Qt::white);
        return image;
    }

    // Gives the painter the coordinates of a printer's painter.
    void setUpPainter(QPainter& painter) const
    {
        // Example: at a printer resolution of 1200 dpi the factor is 0.125, so plan pixels
        // computed for the printer's paint rectangle land at 150 dpi, shifted by the margins.
        const double factor = double(kPostScriptDpi) / m_resolution;
        painter.translate(m_layout.paintRectPixels(kPostScriptDpi).topLeft());
        painter.scale(factor, factor);
    }

    bool writePage(QImage const& image)
    {
        ++m_pages;
        const int w = image.width();
        const int h = image.height();
        // Samples are packed as three bytes per pixel, red, green, blue, row by row from the top,
        // the order the image operator reads them.
        QByteArray rgb(w * h * 3, Qt::Uninitialized);
        char* sample = rgb.data();
        for (int y = 0; y < h; ++y) {
            const auto* line = reinterpret_cast<QRgb const*>(image.constScanLine(y));
            for (int x = 0; x < w; ++x) {
                *sample++ = char(qRed(line[x]));
                *sample++ = char(qGreen(line[x]));
                *sample++ = char(qBlue(line[x]));
            }
        }
        // The image fills the unit square scaled to paper size, and ImageMatrix flips it so the
        // first row lands at the top. The filters read the data that follows in the file;
        // flushfile then skips whatever remains up to the end marker.
        QByteArray out = QStringLiteral(
            "%%Page: %1 %1\n"
            "save\n"
            "%2 %3 scale\n"
            "/DeviceRGB setcolorspace\n"
            "/qtxA85 currentfile /ASCII85Decode filter def\n"
            "/qtxRLE qtxA85 /RunLengthDecode filter def\n"
            "{ << /ImageType 1 /Width %4 /Height %5 /BitsPerComponent 8\n"
            "/Decode [0 1 0 1 0 1] /ImageMatrix [%4 0 0 -%5 0 %5]\n"
            "/DataSource qtxRLE >> image qtxRLE flushfile qtxA85 flushfile } exec\n")
            .arg(m_pages).arg(points(m_paper.width()), points(m_paper.height()))
            .arg(w).arg(h).toLatin1();
        Ascii85Encoder(out).encode(runLengthEncode(rgb));
        out.append("restore\nshowpage\n%%PageTrailer\n");
        return write(out);
    }

    bool commit()
    {
        // QSaveFile replaces the target only on commit; if writing fails the target stays as it
        // was and the partial output is discarded.
        return write("%%Trailer\n%%EOF\n") && m_file.commit();
    }

private:
    bool write(QByteArray const& bytes)
    {
        // A short write counts as failure.
        return m_file.write(bytes) == bytes.size();
    }

    QString m_fileName;
    QSaveFile m_file;
    QPageLayout m_layout;
    int m_resolution = 0;
    QSizeF m_paper;
    int m_pages = 0;
};

QString exportPostScript(QString const& fileName, PostScriptWriter& writer, int pages,
                         std::function<void(QPainter&, int)> const& paintPage)
{
    if (!writer.open(pages))
        return cannotWrite(fileName);
    for (int page = 0; page < pages; ++page) {
        // Each page gets a fresh white image and its own painter, which is ended before the image
        // is encoded.
        QImage image = writer.pageImage();
        QPainter painter;
        if (!painter.begin(&image))
            return QStringLiteral("Cannot open painting device.");
        writer.setUpPainter(painter);
        paintPage(painter, page);
        painter.end();
        if (!writer.writePage(image))
            return cannotWrite(fileName);
    }
    if (!writer.commit())
        return cannotWrite(fileName);
    return QString();
}

QString exportPixmap(QString const& fileName, QString const& type, QSize const& size,
                     std::function<void(QPainter&)> const& paintAll)
{
    // The pixmap has the size the caller gives; printOn without a printer ends the painter itself,
    // hence the isActive check.
    QPixmap pixmap(size);
    pixmap.fill(Qt::white);
    QPainter painter;
    if (!painter.begin(&pixmap))
        return QStringLiteral("Cannot open painting device.");
    paintAll(painter);
    if (painter.isActive())
        painter.end();
    QSaveFile file(fileName);
    // Any type other than png, that is jpg or jpeg, is saved as JPG.
    const char* format = type == QLatin1String("png") ? "PNG" : "JPG";
    if (!file.open(QIODevice::WriteOnly) || !pixmap.save(&file, format) || !file.commit())
        return cannotWrite(fileName);
    return QString();
}

QString exportProposal()
{
    const QFileInfo info(exportImageFile);
    const QString name = info.completeBaseName() + QLatin1Char('.') + info.suffix();
    // A stored name without '/' gets no directory, since path() would give '.'.
    const QString dir = exportImageFile.contains(QLatin1Char('/')) ? info.path() : QString();
    return dir.isEmpty() ? name : dir + QLatin1Char('/') + name;
}

// Asks for the export file; returns its lower-case suffix in type, or an empty
// name when the user cancelled or the type is not supported (then warned).
QString askExportName(QWidget* parent, QString const& title, QString& type)
{
    const QString caption = QStringLiteral("Export PDF/PS/PNG/JPG");
    const QString filter = QStringLiteral("PDF/PS/PNG/JPG (*.pdf *.ps *.png *.jpg *.jpeg)");
    const QString proposal = exportProposal();
    const QString name = saveNameAsker ? saveNameAsker(parent, caption, proposal, filter)
                                       : QFileDialog::getSaveFileName(parent, caption, proposal, filter);
    if (name.isEmpty())
        return QString();
    // Example: Report.JPEG gives type jpeg, which is accepted; report.txt is warned about and not
    // remembered.
    type = QFileInfo(name).suffix().toLower();
    static const QStringList supported = {QStringLiteral("pdf"), QStringLiteral("ps"),
                                          QStringLiteral("png"), QStringLiteral("jpg"),
                                          QStringLiteral("jpeg")};
    if (!supported.contains(type)) {
        showWarning(parent, title,
                    QStringLiteral("Unsupported export format<br><br>%1").arg(name.toHtmlEscaped()),
                    Qt::RichText);
        return QString();
    }
    exportImageFile = name;
    return name;
}

} // namespace

void setDialogRunner(DialogRunner runner)
{
    dialogRunner = std::move(runner);
}

void setSaveNameAsker(SaveNameAsker asker)
{
    saveNameAsker = std::move(asker);
}

// On success the caller owns printer and painter, with painting begun, and must end the painter
// and delete both; on failure both are null.
bool getPrinter(QPrinter*& printer, QPainter*& painter, QWidget* parent)
{
    printer = newPrinter();
    std::unique_ptr<QPrintDialog> dialog(new QPrintDialog(printer, parent));
    dialog->setWindowTitle(QStringLiteral("Print Document"));
    dialog->setOption(QAbstractPrintDialog::PrintToFile, true);
    const bool accepted = runDialog(dialog.get()) == QDialog::Accepted;
    // The dialog is destroyed before painting begins and before any error box is shown.
    dialog.reset();
    return beginOnPrinter(accepted, printer, painter, parent);
}

bool getPrinterPreview(QPrinter*& printer, QPainter*& painter, QWidget* parent,
                       QObject const* receiver, char const* slot)
{
    printer = newPrinter();
    std::unique_ptr<QPrintPreviewDialog> dialog(new QPrintPreviewDialog(printer, parent));
    dialog->setWindowTitle(QStringLiteral("Print Document"));
    if (receiver && slot)
        QObject::connect(dialog.get(), SIGNAL(paintRequested(QPrinter*)), receiver, slot);
    const bool accepted = runDialog(dialog.get()) == QDialog::Accepted;
    dialog.reset();
    return beginOnPrinter(accepted, printer, painter, parent);
}

void print(QList<QWidget*> const& widgets, QPrinter* printer, QPainter* painter)
{
    // A null painter means no printer was obtained, so nothing is printed.
    if (painter)
        printOn(widgets, printer, *painter);
}

void paint(QWidget* widget, QPaintDevice& device, QPainter& painter)
{
    if (widget && widget->width() > 0 && widget->height() > 0) {
        // Example: a 200x100 widget on a 1000x1000 device gets scale min(5, 10) = 5, keeping its
        // proportions. The painter is ended even for a widget without area.
        const double scale = qMin(double(device.width()) / widget->width(),
                                  double(device.height()) / widget->height());
        painter.scale(scale, scale);
        widget->render(&painter, QPoint(0, 0), QRegion(), kRenderFlags);
    }
    painter.end();
}

bool printWidgets(QList<QWidget*> const& widgets, QWidget* parent, QStatusBar* bar)
{
    QPrinter* printer = nullptr;
    QPainter* painter = nullptr;
    if (!getPrinter(printer, painter, parent))
        return false;
    // printOn ends the painter, so only the deletes remain.
    print(widgets, printer, painter);
    if (bar)
        bar->showMessage(QStringLiteral("Printed."), kStatusTime);
    delete painter;
    delete printer;
    return true;
}

bool printWidget(QWidget* widget, QWidget* parent, QStatusBar* bar)
{
    return printWidgets(QList<QWidget*>{widget}, parent, bar);
}

bool exportImages(QList<QWidget*> const& widgets, QWidget* parent, QString const& title,
                  QStatusBar* bar)
{
    QString type;
    const QString name = askExportName(parent, title, type);
    if (name.isEmpty())
        return false;
    QString error;
    if (type == QLatin1String("pdf")) {
        error = exportPdf(name, [&widgets](QPrinter& printer, QPainter& painter) {
            return printOn(widgets, &printer, painter);
        });
    } else if (type == QLatin1String("ps")) {
        // The plan is made for the PostScript page rectangle, so the page count is known before
        // the header is written.
        PostScriptWriter writer(name);
        const QRect page = writer.pageRect();
        const PagePlan plan = planPages(widgets, &page);
        error = exportPostScript(name, writer, plan.pageCount(),
                                 [&plan](QPainter& painter, int index) { plan.paintPage(painter, index); });
    } else {
        // Pixel exports use the stack's unscaled size, the same size printOn paints at without a
        // printer.
        error = exportPixmap(name, type, stackSize(printable(widgets)),
                             [&widgets](QPainter& painter) { printOn(widgets, nullptr, painter); });
    }
    if (!error.isEmpty()) {
        showWarning(parent, title, error, Qt::PlainText);
        return false;
    }
    if (bar)
        bar->showMessage(QStringLiteral("Exported into %1").arg(name), kStatusTime);
    return true;
}

bool exportImage(QWidget* widget, QWidget* parent, QString const& title, QStatusBar* bar)
{
    return exportImages(QList<QWidget*>{widget}, parent, title, bar);
}

void clipCopy(QWidget* widget)
{
    if (!widget || widget->width() <= 0 || widget->height() <= 0)
        return;
    QImage image(widget->size(), QImage::Format_ARGB32);
    // Unlike the exports, the clipboard image starts in the palette's window colour, not white.
    image.fill(QPalette().brush(QPalette::Current, QPalette::Window).color());
    QPainter painter(&image);
    widget->render(&painter, QPoint(0, 0), QRegion(), kRenderFlags);
    painter.end();
    QGuiApplication::clipboard()->setImage(image, QClipboard::Clipboard);
}

PrintScalable::PrintScalable(QObject* parent)
    : QObject(parent)
{
}

PrintScalable::~PrintScalable() = default;

void PrintScalable::clipCopy(int width, int height)
{
    if (width <= 0 || height <= 0)
        return;
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    // Receivers paint onto the image; it goes to the clipboard only after the painter is ended.
    emit paintPicture(&painter);
    painter.end();
    QGuiApplication::clipboard()->setImage(image, QClipboard::Clipboard);
}

bool PrintScalable::printWidget(QWidget* parent)
{
    QPrinter* printer = nullptr;
    QPainter* painter = nullptr;
    if (!getPrinter(printer, painter, parent))
        return false;
    emit paintPicture(painter);
    // The printer's painter is ended here, after the receivers have painted.
    painter->end();
    delete painter;
    delete printer;
    return true;
}

bool PrintScalable::exportImage(QWidget* parent, QString const& title, int width, int height)
{
    QString type;
    const QString name = askExportName(parent, title, type);
    if (name.isEmpty())
        return false;
    QString error;
    if (type == QLatin1String("pdf")) {
        error = exportPdf(name, [this](QPrinter&, QPainter& painter) {
            emit paintPicture(&painter);
            // Whether ending succeeded tells exportPdf whether the PDF was finished.
            return painter.end();
        });
    } else if (type == QLatin1String("ps")) {
        PostScriptWriter writer(name);
        // A scalable picture always exports as a single PostScript page.
        error = exportPostScript(name, writer, 1,
                                 [this](QPainter& painter, int) { emit paintPicture(&painter); });
    } else {
        // Only pixel exports use width and height; PDF and PostScript take their size from the
        // page.
        error = exportPixmap(name, type, QSize(width, height),
                             [this](QPainter& painter) { emit paintPicture(&painter); });
    }
    if (!error.isEmpty()) {
        showWarning(parent, title, error, Qt::PlainText);
        return false;
    }
    return true;
}

} // namespace qtx
