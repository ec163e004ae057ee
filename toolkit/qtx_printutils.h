#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

class QDialog;
class QPaintDevice;
class QPainter;
class QPrinter;
class QStatusBar;
class QWidget;

namespace qtx {

// Name of the last file chosen for an export; the next export dialog proposes it.
extern QString exportImageFile;

// Asks for a printer and begins a painter on it; the caller ends the painter and
// deletes both. On failure both are null.
bool getPrinter(QPrinter*& printer, QPainter*& painter, QWidget* parent);
bool getPrinterPreview(QPrinter*& printer, QPainter*& painter, QWidget* parent,
                       QObject const* receiver, char const* slot);

bool printWidget(QWidget* widget, QWidget* parent, QStatusBar* bar = nullptr);
bool printWidgets(QList<QWidget*> const& widgets, QWidget* parent, QStatusBar* bar = nullptr);

// Export by the suffix of the chosen name: PDF, PostScript, PNG or JPEG.
bool exportImage(QWidget* widget, QWidget* parent, QString const& title,
                 QStatusBar* bar = nullptr);
bool exportImages(QList<QWidget*> const& widgets, QWidget* parent, QString const& title,
                  QStatusBar* bar = nullptr);

void clipCopy(QWidget* widget);

// Paints the widgets one below the other, cut into page slices when a printer
// is given; ends the painter.
void print(QList<QWidget*> const& widgets, QPrinter* printer, QPainter* painter);
// Paints the widget scaled to fit the device; ends the painter.
void paint(QWidget* widget, QPaintDevice& device, QPainter& painter);

// The blocking dialogs (print, preview, message boxes) run through the dialog
// runner and the export file name comes from the save-name asker, so that a
// caller without a user can answer them. An empty function restores the default.
using DialogRunner = std::function<int(QDialog* dialog)>;
using SaveNameAsker = std::function<QString(QWidget* parent, QString const& caption,
                                            QString const& proposal, QString const& filter)>;
void setDialogRunner(DialogRunner runner);
void setSaveNameAsker(SaveNameAsker asker);

// A picture that paints itself at any size: answer paintPicture() with the
// painter given.
class PrintScalable : public QObject
{
    Q_OBJECT

public:
    explicit PrintScalable(QObject* parent = nullptr);
    ~PrintScalable() override;

    bool printWidget(QWidget* parent);
    bool exportImage(QWidget* parent, QString const& title, int width, int height);
    void clipCopy(int width, int height);

signals:
    void paintPicture(QPainter* painter);
};

} // namespace qtx
