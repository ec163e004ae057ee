#pragma once

#include <QLineEdit>
#include <QSize>
#include <QString>

class QMouseEvent;

namespace qtx {

// Line edit whose preferred width is given in characters and whose text can
// be dragged out as a URL once a drop action is set.
class LineEdit : public QLineEdit
{
    Q_OBJECT

public:
    LineEdit(QString text, int width, QWidget* parent = nullptr);

    void setDrag(Qt::DropAction action, QString pixmapFile, QString toolTip = QString());

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    virtual QSize maximumSizeHint() const;

    // Preferred width in characters; 0 or less keeps the line edit's hints.
    // It hides QWidget::width(), which stays reachable as QWidget::width().
    int width;
    Qt::DropAction action;
    QString pixmapFile;

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QSize widened(QSize hint) const;
    void startDrag();
};

} // namespace qtx
