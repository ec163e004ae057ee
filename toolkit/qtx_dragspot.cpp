#include "toolkit/qtx_dragspot.h"

#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QPixmap>

namespace qtx {

DragSpot::DragSpot(Qt::DropAction action, QString const& pixmapFile, QString const& toolTip,
                   QWidget* parent)
    : QLabel(parent)
    , action(action)
{
    init(toolTip);
    // The icon stands one and a half lines of text high.
    int height = (fontMetrics().height() * 3) / 2;
    QPixmap image(pixmapFile);
    if (!image.isNull())
        image = image.scaledToHeight(height, Qt::FastTransformation);
    setPixmap(image);
}

DragSpot::DragSpot(Qt::DropAction action, QPixmap const& pixmap, QString const& toolTip,
                   QWidget* parent)
    : QLabel(parent)
    , action(action)
{
    init(toolTip);
    setPixmap(pixmap);
}

void DragSpot::init(QString const& toolTip)
{
    if (!toolTip.isEmpty())
        setToolTip(toolTip);
    setAcceptDrops(true);
}

void DragSpot::mousePressEvent(QMouseEvent* event)
{
    auto* mime = new QMimeData;
    mime->setUrls(urls);
    auto* drag = new QDrag(this);
    // A spot whose picture was replaced by text drags that text instead.
    QPixmap image = pixmap(Qt::ReturnByValue);
    if (!image.isNull())
        drag->setPixmap(image);
    else if (!text().isEmpty())
        mime->setText(text());
    drag->setMimeData(mime);
    drag->exec(action);
    event->accept();
}

} // namespace qtx
