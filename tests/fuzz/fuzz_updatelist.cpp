// Reads the input as an update list (Latin-1, as list files are read). A list that
// is accepted must be written so that it reads back the same: the text written for
// it reads without error into a list that writes the same text again.

#include "fuzz_common.h"

#include "update/update_data.h"
#include "update/update_item.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    velxfuzz::startApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    CUpdateData list;
    const QString text = QString::fromLatin1(reinterpret_cast<char const*>(data), int(size));
    if (!list.getUpdates(text).isEmpty())
        return 0;
    // What the update list page asks of an accepted list.
    (void)list.getHighestID();
    (void)list.get_suggested_update_id();
    (void)list.haveNoR();

    const QString written = list.getXML();
    CUpdateData again;
    const QString error = again.getUpdates(written);
    if (!error.isEmpty())
        velxfuzz::fault(QStringLiteral("an accepted list, written, reads as \"") + error
                        + QStringLiteral("\":\n") + written);
    if (again.n_updates() != list.n_updates() || again.getXML() != written)
        velxfuzz::fault(QStringLiteral("an accepted list does not read back the same:\n") + written
                        + QStringLiteral("\nreads back as\n") + again.getXML());
    list.leaveToBlocking(QString(), false);
    return 0;
}
