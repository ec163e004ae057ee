#pragma once

#include "shell/setup_page.h"

#include <QString>

class QComboBox;
class QLabel;
class QVBoxLayout;
class QWidget;

// Adds widget to layout, with the stretch factor, centred between two stretches.
void addCenterLine(QWidget* widget, QVBoxLayout* layout, int stretch);

// Page of template "os": shows the detected description of the running system and
// offers the task's system names with the best match preselected. Owns its widgets;
// a console run builds none and still detects the system.
class CSetupOSPage : public CSetupPage
{
    Q_OBJECT

public:
    CSetupOSPage(int* mode, QObject* parent = nullptr);

    void setupPage() override;
    int pageID() override;
    int readSetupTask(QDomElement const& page) override;

    // The chosen system name; empty without widgets.
    QString getSelectedOS();
    // The entry that matches the detected system best (the earlier on a tie), or 0.
    int chooseDefaultOS();

    QLabel* titleLabel = nullptr;
    QLabel* osLabel = nullptr;
    QComboBox* osCombo = nullptr;
    QLabel* descLabel = nullptr;
    QString osName;
};
