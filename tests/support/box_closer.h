#pragma once

// Answers every modal message box the code under test opens, so that an unexpected
// box fails a test instead of hanging it; keeps what each box said.

#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QTimer>

namespace velxtest {

class BoxCloser : public QObject
{
public:
    explicit BoxCloser(int intervalMs = 20)
    {
        timer.setInterval(intervalMs);
        connect(&timer, &QTimer::timeout, this, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                titles.append(box->windowTitle());
                texts.append(box->windowTitle() + QStringLiteral(": ") + box->text());
                box->accept();
            }
        });
        timer.start();
    }
    QStringList titles;
    QStringList texts;  // "title: text"

private:
    QTimer timer;
};

} // namespace velxtest
