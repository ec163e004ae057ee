/*
 * Frees the packages and icons a component owns; its widget pointers are left untouched.
 */
#include "pages/setup_compdata.h"

#include "pages/setup_icondata.h"
#include "pages/setup_package.h"

CCompData::CCompData() = default;

CCompData::~CCompData()
{
    qDeleteAll(packages);
    packages.clear();
    qDeleteAll(icons);
    icons.clear();
    chosen = nullptr;
}
