/*
 * Frees a directory row's widgets and fills its path field only with a folder that exists or could
 * be created.
 */
#include "pages/setup_dirdata.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

CDirData::~CDirData()
{
    delete spacer;
    delete textLabel;
    delete statusLabel;
    delete edit;
    delete browseButton;
}

void CDirData::setEdit(QString path)
{
    if (!edit)
        return;
    if (!path.isEmpty() && QDir().mkpath(path))
        edit->setText(path);
    else
        edit->clear();
}
