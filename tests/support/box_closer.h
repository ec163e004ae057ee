#pragma once

// Answers every modal message box the code under test opens, so that an unexpected
// box fails a test instead of hanging it; keeps what each box said.

#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QTextDocument>
#include <QTextDocumentFragment>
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
                shown.append(box->windowTitle() + QStringLiteral(": ") + readable(*box));
                box->accept();
            }
        });
        timer.start();
    }
    QStringList titles;
    QStringList texts;  // "title: text"
    QStringList shown;  // "title: text" as the user reads it, markup rendered

    // The box's text as its label renders it: rich text as a document, plain as it is.
    static QString readable(QMessageBox const& box)
    {
        QString const text = box.text();
        bool const rich = box.textFormat() == Qt::RichText
                          || (box.textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
        return rich ? QTextDocumentFragment::fromHtml(text).toPlainText() : text;
    }

private:
    QTimer timer;
};

} // namespace velxtest
