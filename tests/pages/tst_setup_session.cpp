#include "pages/setup_session.h"

#include "support/unprivileged.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTimer>
#include <QtTest>

#include <cstdio>
#include <csignal>
#include <grp.h>
#include <unistd.h>

// The ending of what a run left behind, where it cannot end: a leftover the program
// may not signal must not keep the page waiting for ever, and must be told as such.
class TestSetupSession : public QObject
{
    Q_OBJECT

private slots:
    void leftoversEndOrAreToldOf_data();
    void leftoversEndOrAreToldOf();
};

namespace {

const char* const helperFlag = "--end-a-leftover";

// The helper's part, run in a process of its own (the program is the subreaper of what it
// starts, which a test must not make of itself): starts a leftover as root, becomes
// nobody when asked, so the leftover is one it may not signal, and ends what is left.
// It prints the leftover's pid, then "ended" or "gave up".
int endALeftover(bool asNobody)
{
    CSetupSession session;
    session.call(QDir::tempPath(), 200, {QStringLiteral("true")});
    const pid_t leftover = ::fork();
    if (leftover == 0) {
        ::execl("/bin/sh", "sh", "-c", "trap '' TERM; exec /bin/sleep 60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::printf("%d\n", int(leftover));
    const unsigned nobody = velxtest::Unprivileged::nobodyId;
    if (asNobody && (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0
                     || ::setresuid(nobody, nobody, nobody) != 0)) {
        std::printf("cannot become nobody\n");
        std::fflush(stdout);
        ::_exit(3);
    }
    ::usleep(100000);   // the shell sets its trap
    bool answered = false;
    session.endLeftovers(200, [&](bool allEnded) {
        std::printf(allEnded ? "ended\n" : "gave up\n");
        answered = true;
        QCoreApplication::quit();
    });
    if (!answered) {
        QTimer::singleShot(20000, [] { std::printf("still waiting\n"); QCoreApplication::quit(); });
        QCoreApplication::exec();
    }
    std::fflush(stdout);
    // No exit handlers: a leak check cannot look at a process that changed its user.
    ::_exit(0);
}

} // namespace

void TestSetupSession::leftoversEndOrAreToldOf_data()
{
    QTest::addColumn<bool>("asNobody");
    QTest::addColumn<QByteArray>("said");
    QTest::newRow("one that ignores TERM ends at KILL") << false << QByteArray("ended");
    QTest::newRow("one the program may not signal is told of") << true << QByteArray("gave up");
}

void TestSetupSession::leftoversEndOrAreToldOf()
{
    QFETCH(bool, asNobody);
    QFETCH(QByteArray, said);
    if (!velxtest::Unprivileged::isRoot())
        QSKIP("needs root: the leftover is root's, the helper becomes nobody");
    QProcess helper;
    helper.start(QCoreApplication::applicationFilePath(),
                 {helperFlag, asNobody ? QStringLiteral("nobody") : QStringLiteral("self")});
    QVERIFY(helper.waitForFinished(30000));
    const QList<QByteArray> lines = helper.readAllStandardOutput().split('\n');
    QVERIFY2(lines.size() >= 2, qPrintable(helper.readAllStandardError()));
    const pid_t leftover = pid_t(lines.at(0).toInt());
    QVERIFY(leftover > 0);
    const bool stillThere = ::kill(leftover, 0) == 0;
    if (stillThere)
        ::kill(leftover, SIGKILL);
    QCOMPARE(lines.at(1), said);
    QCOMPARE(stillThere, asNobody);
}

int main(int argc, char** argv)
{
    if (argc == 3 && qstrcmp(argv[1], helperFlag) == 0) {
        QCoreApplication app(argc, argv);
        return endALeftover(qstrcmp(argv[2], "nobody") == 0);
    }
    QCoreApplication app(argc, argv);
    TestSetupSession test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_setup_session.moc"
