#pragma once

// A pkexec for the tests that behaves as the real one where the installation page relies
// on it: it records its arguments in argsFile, then (or refuses as without an agent) runs
// them in home, "root's" home, with a cleared environment and a fixed PATH. The page
// cannot signal what runs, as it cannot signal a root process: this process catches TERM,
// INT and HUP and does nothing, and the command runs in a session of its own. The
// command's standard input is the page's, so closing it still reaches the command, unless
// the stand-in is deaf: then that input stays open whatever the page does.

#include <QByteArray>
#include <QString>

namespace velxtest {

enum class PkexecStandIn { NoAgent, Authorised, Deaf };

inline QByteArray pkexecStandIn(QString const& argsFile, QString const& home,
                                PkexecStandIn kind = PkexecStandIn::Authorised)
{
    QByteArray const h = home.toUtf8();
    QByteArray text = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argsFile.toUtf8() + "'\n";
    if (kind == PkexecStandIn::NoAgent)
        return text + "echo 'Error executing command as another user: No authentication agent "
                      "found.' >&2\nexit 127\n";
    text += "trap : TERM INT HUP\ncd '" + h + "' || exit 127\n";
    if (kind == PkexecStandIn::Deaf) {
        // A FIFO opened for reading and writing never reports its end.
        QByteArray const fifo = h + "/.stdin";
        text += "rm -f '" + fifo + "'; mkfifo '" + fifo + "' || exit 127\nexec 3<>'" + fifo
                + "'\nrm -f '" + fifo + "'\n";
    } else {
        text += "exec 3<&0\n";
    }
    text += "env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME='" + h
            + "' setsid \"$@\" <&3 3<&- &\nchild=$!\nexec 3<&-\n"
              "while :; do wait $child; r=$?; kill -0 $child 2>/dev/null || break; done\n"
              "exit $r\n";
    return text;
}

} // namespace velxtest
