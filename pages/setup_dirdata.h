#pragma once

#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;

// One row of the directory page: its key, default and the five widgets that show it.
// Owns the widgets.
class CDirData
{
public:
    CDirData() = default;
    ~CDirData();

    CDirData(CDirData const&) = delete;
    CDirData& operator=(CDirData const&) = delete;

    // Makes path with every missing parent; on success the path field shows it,
    // otherwise the field is emptied. Nothing happens for a row without a field.
    void setEdit(QString path);

    QString name;
    QString defaultPath;
    QLabel* spacer = nullptr;
    QLabel* textLabel = nullptr;
    QLabel* statusLabel = nullptr;
    QLineEdit* edit = nullptr;
    QPushButton* browseButton = nullptr;
    bool force = false;
    bool hide = false;
};
