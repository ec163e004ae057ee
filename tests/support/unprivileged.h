#pragma once

#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace velxtest {

// Runs a child as "nobody" (uid and gid 65534, no supplementary groups), so that
// permission cases fail as they would for an ordinary user even when the tests
// run as root. The child inherits the environment unless one is given.
class Unprivileged
{
public:
    struct Result {
        int exitCode = -1;    // -1 when the child did not start, crashed or timed out
        bool timedOut = false;
        QString output;       // standard output and standard error, merged
    };

    static bool isRoot();
    // Whether children can be switched to nobody here (root and setpriv present).
    static bool available();
    static Result run(QString const& program, QStringList const& args,
                      QString const& workingDir = QString(), int timeoutMs = 30000,
                      QProcessEnvironment const& env = QProcessEnvironment::systemEnvironment());
    // The command line that run() uses, for callers that start the child themselves.
    static QStringList wrap(QString const& program, QStringList const& args);

    // Another user than nobody: its user and group ids and its only supplementary groups.
    struct User {
        unsigned uid = nobodyId;
        unsigned gid = nobodyId;
        QList<unsigned> groups;
    };
    static Result runAs(User const& user, QString const& program, QStringList const& args,
                        int timeoutMs = 30000);
    static QStringList wrapAs(User const& user, QString const& program, QStringList const& args);

    // A command line as it stands, as whoever runs the tests.
    static Result runCommand(QStringList const& cmd, QString const& workingDir = QString(),
                             int timeoutMs = 30000,
                             QProcessEnvironment const& env = QProcessEnvironment::systemEnvironment());

    static constexpr unsigned nobodyId = 65534;
};

} // namespace velxtest
