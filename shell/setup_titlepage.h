#pragma once

#include "shell/setup_page.h"

class QLabel;

// Fills one title pane from the child element `tag` of `page`: brace mark-up shown as
// rich text, or an image from the "data" folder beside the program.
void setLabel(QLabel* label, QDomElement const& page, QString tag, QString typeAttribute);

// Path of an image named by the task document, or empty when the name would leave the
// "data" folder beside the program.
QString titleImagePath(QString const& name);

// Page of template "title": two panes chosen by the task document, and the server's
// declaration that the installed release has expired (exit code 254 of check runs).
class CSetupTitlePage : public CSetupPage
{
    Q_OBJECT

public:
    CSetupTitlePage(int* mode, QObject* parent = nullptr);

    void setupPage() override;
    int pageID() override;
    int readSetupTask(QDomElement const& page) override;

    void setTitle(QString text);

    QLabel* lhsLabel = nullptr;
    QLabel* rhsLabel = nullptr;
    bool expired = false;
};
