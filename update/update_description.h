#pragma once

#include <QString>
#include <QStringList>

// Update description files (".dsc"): the maintainer's plain-text form of one update.
// The writer and the example template are members of CUpdateData
// (makeUpdateDescription, printDescTemplate); the reader is free-standing because
// it only fills the caller's lists.

// Reads a description file, appending to the lists and setting the texts whose
// keyword it meets; returns an error text, empty on success.
QString readDescFile(QString const& path, QStringList& copyTargets, QStringList& copySources,
                     QStringList& replaceTargets, QStringList& replaceSources,
                     QStringList& removeList, QStringList& backupList,
                     QStringList& permissionList, QStringList& linkNames,
                     QStringList& linkTargets, QStringList& commands, QString& id,
                     QString& date, QString& sourceBase, QString& description,
                     QString& message, bool& onhold, bool& blocking);

// Drops leading blanks and trailing blanks and line feeds; tabs and carriage
// returns stay.
void stripSpaces(QString& text);
