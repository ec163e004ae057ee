/*
 * Destroying a package deletes each chunk it holds and empties the list.
 */
#include "pages/setup_package.h"

#include "pages/setup_datachunk.h"

CPackage::CPackage() = default;

CPackage::~CPackage()
{
    qDeleteAll(chunks);
    chunks.clear();
}
