/*
 * Copies an update record's fields, and swaps its update-bundle figures with its restore-bundle
 * ones.
 */
#include "update/update_item.h"

#include <utility>

CUpdateItem::CUpdateItem() = default;

CUpdateItem::~CUpdateItem() = default;

void CUpdateItem::Copy(CUpdateItem* other)
{
    id = other->id;
    date = other->date;
    description = other->description;
    message = other->message;
    onhold = other->onhold;
    blocking = other->blocking;
    action = other->action;
    checksum = other->checksum;
    size = other->size;
    fullsize = other->fullsize;
    rchecksum = other->rchecksum;
    rsize = other->rsize;
    rfullsize = other->rfullsize;
}

// After the swap, checksum and the sizes describe the restore bundle; a second call brings the
// update bundle's figures back.
void CUpdateItem::Inverse()
{
    std::swap(checksum, rchecksum);
    std::swap(size, rsize);
    std::swap(fullsize, rfullsize);
}
