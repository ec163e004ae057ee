#pragma once

#include <QDomDocument>
#include <QDomElement>
#include <QString>
#include <QStringList>

// Rewrites an installation's task document for the run at hand before the pages read
// it: condition expressions ("?expert|addition:lin64") become "yes" or "no", elements
// whose "ifset" fails and "legacy" elements are cut out, and directory rows are brought
// into the form the directory page reads.

// The directory holding the "velx-7.1" installation the program runs in, no trailing
// "/"; empty outside an installation.
extern QString masterDirPath;
// Condition words that hold for this run; only ever appended to.
extern QStringList conditions;

void taskPreProc(bool expert, QDomDocument doc);
void setConditions(bool expert);
void translateAttributes(QDomElement element);
void filterElements(QDomElement element);
void patchDefaultDirs(QDomElement element);
void patchDelPaterns(QDomElement element);
void patchComponentAttributes(QDomElement element);

// True when the condition expression after its leading "?" holds for `words`.
bool conditionHolds(QString const& expression, QStringList const& words);
