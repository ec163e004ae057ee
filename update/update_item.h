#pragma once

#include <QString>

class QTreeWidgetItem;
class QProgressBar;

// One update of a list: its identifier, texts, flags and the MD5 and sizes of its
// update bundle and of the server's restore bundle. A plain record; the list that
// holds it owns it.
class CUpdateItem
{
public:
    // The change chosen for an update; never stored in a file.
    enum Action {
        ActionRemoveFetchRestore = -2,
        ActionRemove = -1,
        ActionNone = 0,
        ActionInstall = 1,
        ActionInstallKeepRestore = 2
    };

    CUpdateItem();
    virtual ~CUpdateItem();

    // Takes everything from other except treeItem, progressBar and checked.
    void Copy(CUpdateItem* other);
    // Swaps the update bundle's MD5 and sizes with the restore bundle's.
    void Inverse();

    QString id;
    QString date;
    QString description;
    QString message;
    bool onhold = false;
    bool blocking = false;
    int action = ActionNone;
    QString checksum;
    int size = 0;
    int fullsize = 0;
    QString rchecksum;
    int rsize = 0;
    int rfullsize = 0;
    QTreeWidgetItem* treeItem = nullptr;   // not owned
    QProgressBar* progressBar = nullptr;   // not owned
    bool checked = false;
};

// The action values under their plain names, as the pages use them.
constexpr int ActionRemoveFetchRestore = CUpdateItem::ActionRemoveFetchRestore;
constexpr int ActionRemove = CUpdateItem::ActionRemove;
constexpr int ActionNone = CUpdateItem::ActionNone;
constexpr int ActionInstall = CUpdateItem::ActionInstall;
constexpr int ActionInstallKeepRestore = CUpdateItem::ActionInstallKeepRestore;
