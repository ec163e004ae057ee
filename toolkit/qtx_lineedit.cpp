/*
 * Sizes a QLineEdit by a character count. Once setDrag() gives a drop action other than
 * IgnoreAction, each mouse press first drags the text out as one URL and then runs the normal
 * press handling.
 */
#include "toolkit/qtx_lineedit.h"

#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QPixmap>
#include <QUrl>

namespace qtx {

LineEdit::LineEdit(QString text, int width, QWidget* parent)
    : QLineEdit(text, parent)
    , width(width)
    , action(Qt::IgnoreAction)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void LineEdit::setDrag(Qt::DropAction action, QString pixmapFile, QString toolTip)
{
    this->action = action;
    this->pixmapFile = pixmapFile;
    if (!toolTip.isEmpty())
        setToolTip(toolTip);
}

// One and a half average characters per character asked for.
QSize LineEdit::widened(QSize hint) const
{
    // Example: width 10 with an average character of 7 pixels gives 10*15*7/10 = 105 pixels; the
    // hint's height is kept.
    if (width >= 1)
        hint.setWidth(width * 15 * fontMetrics().averageCharWidth() / 10);
    return hint;
}

QSize LineEdit::sizeHint() const
{
    return widened(QLineEdit::sizeHint());
}

QSize LineEdit::minimumSizeHint() const
{
    return widened(QLineEdit::minimumSizeHint());
}

QSize LineEdit::maximumSizeHint() const
{
    // Without a width the result is an invalid size; with one, maximum equals minimum, so the edit
    // keeps one width.
    if (width < 1)
        return QSize(-1, -1);
    return minimumSizeHint();
}

void LineEdit::startDrag()
{
    auto* mime = new QMimeData;
    mime->setUrls(QList<QUrl>{QUrl(text())});
    auto* drag = new QDrag(this);
    drag->setMimeData(mime);
    if (!pixmapFile.isEmpty()) {
        QPixmap image(pixmapFile);
        if (!image.isNull())
            drag->setPixmap(image.scaledToHeight(2 * height(), Qt::FastTransformation));
    }
    drag->exec(action);
}

void LineEdit::mousePressEvent(QMouseEvent* event)
{
    if (action != Qt::IgnoreAction)
        startDrag();
    // drag->exec blocks until the drag ends, so the base press runs only afterwards.
    QLineEdit::mousePressEvent(event);
}

} // namespace qtx
