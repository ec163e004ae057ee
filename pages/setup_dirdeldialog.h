#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

class QPushButton;
class QTableWidgetItem;

namespace qtx {
class Table;
}

// "Delete Directories": the directories of the destination that earlier installations
// left. Those a selected component replaces are ticked for good; older ones may be
// ticked by the user. The installation page runs it modally and reads the ticked rows
// and `cancelled` (closing the dialog without a button counts as Cancel).
class CSetupDirDelDialog : public QDialog
{
    Q_OBJECT

public:
    explicit CSetupDirDelDialog(QWidget* parent);
    ~CSetupDirDelDialog() override;

    void setupDialog();
    void lookup(QStringList* replace, QStringList* old);
    // The rows to delete, in row order: every replaced directory and the ticked old ones.
    QStringList getDirDelList();

    bool cancelled = true;
    QStringList paths;
    qtx::Table* table = nullptr;
    QPushButton* continueButton = nullptr;
    QPushButton* cancelButton = nullptr;

public slots:
    void deleteClicked();
    void doNotDeleteClicked();
    void itemHasChanged(QTableWidgetItem* item);
};
