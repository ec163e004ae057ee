#pragma once

#include <QString>

// One desktop icon of a component. A plain record; its component owns it.
class CIconData
{
public:
    QString ref;
    QString name;
    QString file;   // written into the temporary folder by the installation page
    QString text;
};
