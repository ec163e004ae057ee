#pragma once

#include <QLabel>
#include <QList>
#include <QUrl>

class QMouseEvent;
class QPixmap;

namespace qtx {

// Label showing an icon that the user drags out of the window; the drag
// carries the URLs set in urls.
class DragSpot : public QLabel
{
    Q_OBJECT

public:
    DragSpot(Qt::DropAction action, QString const& pixmapFile, QString const& toolTip,
             QWidget* parent = nullptr);
    DragSpot(Qt::DropAction action, QPixmap const& pixmap, QString const& toolTip,
             QWidget* parent = nullptr);

    Qt::DropAction action;
    QList<QUrl> urls;

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    void init(QString const& toolTip);
};

} // namespace qtx
