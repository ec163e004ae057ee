#pragma once

#include <QDialog>

class QPushButton;
class QTextEdit;

// Non-modal "Information" window that collects notices for the user to read at
// leisure; closing only hides it, so later notices join the earlier ones.
class CSetupMsgDialog : public QDialog
{
    Q_OBJECT

public:
    explicit CSetupMsgDialog(QWidget* parent = nullptr);

    void addMessage(QString const& text);
    QString getMessage() const;

    QTextEdit* textView = nullptr;
    QPushButton* closeButton = nullptr;

private slots:
    void closeClicked();
};
