/*
 * A modal dialog listing folders of earlier installations. lookup fills one checkable column: the
 * folders to replace come first, checked and locked, and older ones follow unchecked for the user
 * to choose. Continue hides the dialog with cancelled false; Cancel unchecks every row and hides
 * it with cancelled true. getDirDelList then returns the checked paths, so after Cancel it is
 * empty.
 */
#include "pages/setup_dirdeldialog.h"

#include "toolkit/qtx_table.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidgetItem>
#include <QVBoxLayout>

CSetupDirDelDialog::CSetupDirDelDialog(QWidget* parent)
    : QDialog(parent)
{
    setModal(true);
    setupDialog();
    setMinimumWidth(500);
    setMinimumHeight(350);
    setWindowTitle(QStringLiteral("Delete Directories"));
}

CSetupDirDelDialog::~CSetupDirDelDialog() = default;

void CSetupDirDelDialog::setupDialog()
{
    // Before any button is pressed, the dialog reads as cancelled.
    cancelled = true;
    auto* layout = new QVBoxLayout(this);
    auto* text = new QLabel(QStringLiteral(
        "Your computer seems to have previous installations of the software you are about to "
        "install.\n\nAny directories containing current versions of the software will be "
        "replaced. Optionally, any directories containing older versions of the software can "
        "be deleted."));
    text->setWordWrap(true);
    layout->addWidget(text, 0);
    // Created without a parent; adding it to the layout makes the dialog its parent.
    table = new qtx::Table(nullptr, 0);
    layout->addWidget(table, 100);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(100);
    continueButton = new QPushButton(QStringLiteral("Continue"));
    cancelButton = new QPushButton(QStringLiteral("Cancel"));
    buttons->addWidget(continueButton, 1);
    buttons->addWidget(cancelButton, 1);
    layout->addLayout(buttons, 1);

    connect(continueButton, &QPushButton::clicked, this, &CSetupDirDelDialog::deleteClicked);
    connect(cancelButton, &QPushButton::clicked, this, &CSetupDirDelDialog::doNotDeleteClicked);
}

void CSetupDirDelDialog::lookup(QStringList* replace, QStringList* old)
{
    paths.clear();
    if (replace)
        paths += *replace;
    // With 2 folders to replace and 3 old ones, rows 0 and 1 are locked and rows 2 to 4 are left
    // to the user.
    const int replaced = paths.size();
    if (old)
        paths += *old;

    // Clearing first lets lookup be called again with new lists.
    table->clear();
    table->horizontalHeader()->hide();
    table->verticalHeader()->hide();
    table->setGridStyle(Qt::NoPen);
    table->setColumnCount(1);
    table->setRowCount(paths.size());
    for (int row = 0; row < paths.size(); ++row) {
        QTableWidgetItem* item = table->setTableItem(row, 0, paths.at(row), Qt::AlignLeft);
        if (row < replaced) {
            // Shown inactive: what a selected component replaces is always deleted.
            item->setCheckState(Qt::Checked);
            // With no flags the row cannot be toggled, yet its Checked state still puts it in
            // getDirDelList.
            item->setFlags(Qt::NoItemFlags);
        } else {
            item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
            item->setCheckState(Qt::Unchecked);
        }
    }
    table->resizeCells(true);
    table->setTableAlignment(Qt::AlignVCenter);
}

QStringList CSetupDirDelDialog::getDirDelList()
{
    QStringList list;
    for (int row = 0; row < table->rowCount(); ++row) {
        QTableWidgetItem const* item = table->item(row, 0);
        // Any state other than Unchecked counts, so a partially checked row would be included.
        if (item && item->checkState() != Qt::Unchecked)
            list << item->text();
    }
    return list;
}

void CSetupDirDelDialog::deleteClicked()
{
    cancelled = false;
    hide();
}

void CSetupDirDelDialog::doNotDeleteClicked()
{
    // Even the locked rows are unchecked, which empties the list getDirDelList returns.
    for (int row = 0; row < table->rowCount(); ++row) {
        if (QTableWidgetItem* item = table->item(row, 0))
            item->setCheckState(Qt::Unchecked);
    }
    cancelled = true;
    hide();
}

void CSetupDirDelDialog::itemHasChanged(QTableWidgetItem* item)
{
    Q_UNUSED(item)
    bool anyChecked = false;
    // Continue stays enabled only while some row is checked; while locked replaced rows are
    // present, it never turns off.
    for (int row = 0; row < table->rowCount() && !anyChecked; ++row) {
        QTableWidgetItem const* cell = table->item(row, 0);
        anyChecked = cell && cell->checkState() != Qt::Unchecked;
    }
    continueButton->setEnabled(anyChecked);
}
