#include "update/update_installowner.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

bool g_acting = false;
Identity g_caller;
Identity g_owner;

std::vector<gid_t> currentGroups()
{
    int const n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<size_t>(n > 0 ? n : 0));
    if (n > 0 && ::getgroups(n, groups.data()) != n)
        groups.clear();
    return groups;
}

// The owner's groups as the system lists them; a user without an entry has the folder's
// group alone.
std::vector<gid_t> groupsOf(uid_t uid, gid_t gid)
{
    struct passwd const* pw = ::getpwuid(uid);
    if (!pw)
        return {gid};
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    while (::getgrouplist(pw->pw_name, gid, groups.data(), &n) < 0)
        groups.resize(size_t(n));
    groups.resize(size_t(n));
    return groups;
}

QString systemReason()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

bool CInstallOwner::switchTo(uid_t uid, gid_t gid, std::vector<gid_t> const& groups)
{
    // Groups and group while the effective user may still set them, the user last; the
    // saved user id stays root's.
    if (::seteuid(0) != 0)
        return false;
    return ::setgroups(groups.size(), groups.data()) == 0 && ::setresgid(gid, gid, 0) == 0
           && ::setresuid(uid, uid, 0) == 0;
}

QString CInstallOwner::becomeOwnerOf(QString const& installDir)
{
    if (g_acting || ::geteuid() != 0)
        return QString();
    struct stat st;
    if (::stat(QFile::encodeName(installDir).constData(), &st) != 0)
        return QStringLiteral("Cannot look at '") + installDir + QStringLiteral("': ")
               + systemReason();
    if (st.st_uid == 0)
        return QString();
    g_caller = {::getuid(), ::getgid(), currentGroups()};
    g_owner = {st.st_uid, st.st_gid, groupsOf(st.st_uid, st.st_gid)};
    if (!switchTo(g_owner.uid, g_owner.gid, g_owner.groups))
        return QStringLiteral("Cannot run as the owner of '") + installDir
               + QStringLiteral("' (user %1, group %2): ").arg(st.st_uid).arg(st.st_gid)
               + systemReason();
    g_acting = true;
    return QString();
}

bool CInstallOwner::actingAsOwner()
{
    return g_acting;
}

CInstallOwner::CallerScope::CallerScope()
{
    if (!g_acting)
        return;
    // Root again for the moment: the caller's user, group and groups.
    m_switched = ::seteuid(0) == 0 && ::setgroups(g_caller.groups.size(), g_caller.groups.data()) == 0
                 && ::setresgid(g_caller.gid, g_caller.gid, 0) == 0
                 && ::setresuid(g_caller.uid, g_caller.uid, 0) == 0;
}

CInstallOwner::CallerScope::~CallerScope()
{
    if (g_acting && !switchTo(g_owner.uid, g_owner.gid, g_owner.groups))
        ::_exit(255);  // never on as root after the scope
}
