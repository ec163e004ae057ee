/*
 * Builds the information dialog: a heading label, a read-only wrapping text view with most of the
 * stretch, and a close button centred between two blank labels in a 10:1:10 row. addMessage
 * appends each notice as a new rich-text block, getMessage returns all the text gathered so far as
 * plain text, and closing only hides the dialog.
 */
#include "shell/setup_msgdialog.h"

#include "toolkit/qtx_xmlutils.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextCursor>
#include <QTextEdit>
#include <QTextOption>
#include <QVBoxLayout>

CSetupMsgDialog::CSetupMsgDialog(QWidget* parent)
    : QDialog(parent)
{
    setModal(false);
    setMinimumWidth(500);
    setMinimumHeight(350);
    setWindowTitle(QStringLiteral("Information"));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Please read before closing:"), this), 0);

    textView = new QTextEdit(this);
    textView->setReadOnly(true);
    textView->setWordWrapMode(QTextOption::WordWrap);
    // The text view starts out holding one blank, which getMessage returns along with any notices.
    textView->setPlainText(QStringLiteral(" "));
    layout->addWidget(textView, 100);

    auto* row = new QHBoxLayout;
    closeButton = new QPushButton(QStringLiteral("Close"), this);
    row->addWidget(new QLabel(QStringLiteral(" "), this), 10);
    row->addWidget(closeButton, 1);
    row->addWidget(new QLabel(QStringLiteral(" "), this), 10);
    layout->addLayout(row, 1);

    connect(closeButton, &QPushButton::clicked, this, &CSetupMsgDialog::closeClicked);
}

void CSetupMsgDialog::addMessage(QString const& text)
{
    // append() guesses the format from the first tag only; a notice is always rich.
    QTextCursor cursor(textView->document());
    cursor.movePosition(QTextCursor::End);
    // Each notice gets its own block, and the trailing "<br>" leaves an empty line before the next
    // one.
    cursor.insertBlock();
    cursor.insertHtml(qtx::getHTMLString(text) + QStringLiteral("<br>"));
}

QString CSetupMsgDialog::getMessage() const
{
    return textView->document()->toPlainText();
}

void CSetupMsgDialog::closeClicked()
{
    hide();
}
