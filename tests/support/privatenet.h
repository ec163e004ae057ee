#pragma once

#include <QString>
#include <QStringList>

namespace velxtest {

// Test host names that resolve to 127.0.0.1, for the proxy tests: Qt never sends
// loopback addresses or "localhost" through a proxy, so a request that must pass the
// proxy names one of these.
//
// enterPrivateNetwork() puts the calling process into a network namespace of its own,
// in which only loopback is up, and a mount namespace in which a copy of /etc/hosts
// with the names added is bound over the system's file. Every child (nginx, squid, the
// program) inherits both, so each packet stays on loopback and no name is ever asked of
// a name server. Namespaces belong to a thread: call it first thing in main(), before
// anything starts a thread. Needs root (or CAP_SYS_ADMIN); the machine's own files and
// network are untouched.
class PrivateNet
{
public:
    // The name the proxy tests use for the test servers.
    static constexpr const char* testHost = "update.velx.test";

    // Empty on success, otherwise why the namespaces could not be made.
    static QString enter(QStringList const& hostNames);
    // What enter() answered; "not entered" when it was never called.
    static QString error();
    static bool ready() { return error().isEmpty(); }
};

} // namespace velxtest

// Skips the calling test with the reason, but fails it in CI (CI set), so that no test
// is dropped there silently.
#define VELX_SKIP_UNLESS_CI(reason)                                                      \
    do {                                                                                 \
        const QString velxWhy = (reason);                                                \
        if (qEnvironmentVariableIsSet("CI"))                                             \
            QFAIL(qPrintable("cannot run in CI: " + velxWhy));                           \
        QSKIP(qPrintable(velxWhy));                                                      \
    } while (false)

// For a test function that needs the private network of PrivateNet::enter().
#define VELX_REQUIRE_PRIVATE_NET()                                                       \
    do {                                                                                 \
        if (!velxtest::PrivateNet::ready())                                              \
            VELX_SKIP_UNLESS_CI("needs a private network namespace: "                    \
                                + velxtest::PrivateNet::error());                        \
    } while (false)
