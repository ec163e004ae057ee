#pragma once

// Answers every modal widget as it comes up, also inside nested loops: a message box
// by its title (Ok when the title is not listed), anything else through answerOther;
// what that does not take is closed and counted as unexpected.

#include <QAbstractButton>
#include <QApplication>
#include <QMap>
#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QTimer>

namespace velxtest {

class ModalAnswerer : public QObject
{
public:
    explicit ModalAnswerer(int intervalMs)
    {
        connect(&timer, &QTimer::timeout, this, &ModalAnswerer::tick);
        timer.start(intervalMs);
    }

    QMap<QString, QMessageBox::StandardButton> answers;
    QStringList titles;      // of the message boxes
    QStringList boxes;       // "title: text" of the message boxes, and what answerOther adds
    QStringList unexpected;  // titles of what was closed

protected:
    // Answers a modal widget that is not a message box; false when it is unexpected.
    virtual bool answerOther(QWidget*) { return false; }

private:
    void tick()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal->property("answered").toBool())
            return;
        modal->setProperty("answered", true);
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            titles << box->windowTitle();
            boxes << box->windowTitle() + QStringLiteral(": ") + box->text();
            if (QAbstractButton* b = box->button(answers.value(box->windowTitle(), QMessageBox::Ok)))
                b->click();
            else
                box->reject();
            return;
        }
        if (answerOther(modal))
            return;
        unexpected << modal->windowTitle();
        modal->close();
    }

    QTimer timer;
};

} // namespace velxtest
