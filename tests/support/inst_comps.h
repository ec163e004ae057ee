#pragma once

// Components for the install page's tests: selected, with one package holding the
// named chunks.

#include "pages/setup_compdata.h"
#include "pages/setup_datachunk.h"
#include "pages/setup_package.h"

#include <QString>
#include <QStringList>

namespace velxtest {

inline CCompData* newChosenComponent(QString const& name, QString const& ref,
                                     QString const& subdir, QStringList const& chunks)
{
    auto* c = new CCompData;
    c->name = name;
    c->ref = ref;
    c->subdir = subdir;
    c->select = SelectYes;
    c->chosen = new CPackage;
    c->packages.append(c->chosen);
    for (QString const& chunkName : chunks) {
        auto* chunk = new CDataChunk;
        chunk->name = chunkName;
        c->chosen->chunks.append(chunk);
    }
    return c;
}

} // namespace velxtest
