#pragma once

#include "shell/setup_page.h"

class QLabel;

// First page of every run, console runs included: tells the user the program is
// talking to the server while the task document arrives, and shows when that failed.
class CSetupStartPage : public CSetupPage
{
    Q_OBJECT

public:
    CSetupStartPage(int* mode, QObject* parent = nullptr);

    void setupPage() override;
    int pageID() override;
    void downloadFailed() override;

    void setStatusLine(QString const& text);

    QLabel* logoLabel = nullptr;
    QLabel* infoLabel = nullptr;
    QLabel* statusLabel = nullptr;
};
