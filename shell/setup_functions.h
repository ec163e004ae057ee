#pragma once

#include <QString>
#include <QtGlobal>

// Free helpers shared by the window and the pages. They keep no state of their own;
// the overrides below exist so tests can stand in for the program's location,
// "/etc/issue" and the machine name.

QString getSizeString(qint64 bytes);
// Adds two byte counts, stopping at the largest (or smallest) qint64 instead of
// wrapping. Listed sizes may each be up to 18 digits long, one listing line may count
// in many packages, and a task may select any number of components, so no bound on the
// single sizes keeps their sums in range: every sum of listed sizes goes through here.
qint64 addSizes(qint64 a, qint64 b);
QString getAppFilePath(QString name);
QString getSetupDir();
QString getRestoreDir(QString const& dir);
QString getOSName(bool force64);
int compareOSNames(QString const& os, QString const& pattern);
QString html2plain(QString const& text, QString const& indent, int width);
// 0: no read/write/search right on the nearest existing directory; 1: owned by
// root; 3: owned by $USER; 2: otherwise.
int writeAccess(QString path);
bool sudoMinusK();

// Test seams; an empty value returns to the real source.
void setAppDirOverride(QString const& dir);        // instead of applicationDirPath()
void setIssuePathOverride(QString const& path);    // instead of "/etc/issue"
void setMachineNameOverride(QString const& name);  // instead of uname's machine
