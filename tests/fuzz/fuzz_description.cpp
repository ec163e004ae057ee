// Reads the input as an update description file. Besides memory and undefined
// behaviour, the lists that belong together in pairs (copy, replace, links) must come
// out of equal length, as the bundle writer indexes one by the other.

#include "fuzz_common.h"

#include "update/update_description.h"

namespace {

QString g_file;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    velxfuzz::startApplication(argc, argv);
    g_file = velxfuzz::scratchDir() + QStringLiteral("/input.dsc");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (!velxfuzz::writeBytes(g_file, data, size))
        velxfuzz::fault(QStringLiteral("cannot write ") + g_file);
    QStringList copyTargets, copySources, replaceTargets, replaceSources, removeList, backupList,
        permissionList, linkNames, linkTargets, commands;
    QString id, date, sourceBase, description, message;
    bool onhold = true, blocking = true;
    const QString error = readDescFile(g_file, copyTargets, copySources, replaceTargets,
                                       replaceSources, removeList, backupList, permissionList,
                                       linkNames, linkTargets, commands, id, date, sourceBase,
                                       description, message, onhold, blocking);
    if (copyTargets.size() != copySources.size() || replaceTargets.size() != replaceSources.size()
        || linkNames.size() != linkTargets.size())
        velxfuzz::fault(QStringLiteral("pair lists of unequal length (error \"") + error
                        + QStringLiteral("\")"));
    for (QString const& entry : permissionList)
        if (!entry.contains(QLatin1Char(':')))
            velxfuzz::fault(QStringLiteral("permission entry without a code: ") + entry);
    return 0;
}
