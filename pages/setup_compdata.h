#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class CIconData;
class CPackage;
class QProgressBar;
class QTreeWidgetItem;

// One component of the component list: its texts, rules, icons and packages, the
// package chosen for it and its rows on the selection and download pages. Owns its
// packages and icons, never the widgets it points at. The selection page owns the
// components; the download and installation pages borrow them.
class CCompData : public QObject
{
    Q_OBJECT

public:
    enum SelectState {
        SelectNo = 0,
        SelectYes = 1,
        SelectMust = 2
    };

    CCompData();
    ~CCompData() override;

    bool isSelected() const { return select != SelectNo; }

    QString name;
    QString ref;
    QString desc;
    qint64 size = 0;
    QStringList erase;
    QString subdir;
    QString openUrl;
    QString installScript;
    QList<CIconData*> icons;
    int select = SelectNo;
    bool fixed = false;
    bool prerelease = false;
    CPackage* chosen = nullptr;
    QList<CPackage*> packages;
    QProgressBar* progressBar = nullptr;   // not owned
    QTreeWidgetItem* selRow = nullptr;     // not owned
    QTreeWidgetItem* dnlRow = nullptr;     // not owned
    QStringList checkComponent;
    QStringList checkDependency;
    QStringList verify;
    int initialSelect = SelectNo;
};

// The select states under their plain names, as the pages use them.
constexpr int SelectNo = CCompData::SelectNo;
constexpr int SelectYes = CCompData::SelectYes;
constexpr int SelectMust = CCompData::SelectMust;
