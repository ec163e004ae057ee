#pragma once

#include <QString>

#include <sys/types.h>

#include <vector>

// A run of root over an installation that belongs to another user does the whole run as
// that user: the user of the installation's root folder, its group, and the user's
// groups. So everything the run makes there is the owner's, who can finish and undo what
// root began, and nothing the owner left in the restore directory is opened with root's
// rights. Only what the caller asked for on the command line (the check file) is written
// with the caller's identity again, inside a CallerScope.
//
// The saved user id stays root's so that a CallerScope can come back; with user and
// effective ids changed the kernel marks the process undumpable, so the owner can signal
// it but not trace it.
class CInstallOwner
{
public:
    // Takes on the identity of the owner of installDir when the process runs as root and
    // another user owns it; does nothing otherwise. Returns an error text when the
    // identity cannot be changed (the run must not go on as root then).
    static QString becomeOwnerOf(QString const& installDir);
    // Whether becomeOwnerOf() changed the identity.
    static bool actingAsOwner();

    // Back to the caller's identity while it lives.
    class CallerScope
    {
    public:
        CallerScope();
        ~CallerScope();
        CallerScope(CallerScope const&) = delete;
        CallerScope& operator=(CallerScope const&) = delete;

    private:
        bool m_switched = false;
    };

private:
    static bool switchTo(uid_t uid, gid_t gid, std::vector<gid_t> const& groups);
};
