/*
 * Tests that one copy of the program runs per session and that later copies hand over to it and
 * exit with 0. The tests start real processes, which meet at a local socket in the runtime folder;
 * in one test this process plays the first copy itself through SingleInstance. Started processes
 * are kept in a list that cleanup() kills after each test, so no copy is left to answer for the
 * next one.
 */
#include "single_instance.h"

#include <QLocalSocket>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

#include <csignal>
#include <sys/types.h>

using namespace Qt::StringLiterals;

namespace {

QString runtimeFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

// True once a first copy listens for later ones in this session.
bool listening()
{
    // Only a successful connection counts, because the socket's file can outlive a killed process.
    // The probe sends nothing and disconnects on return.
    QLocalSocket socket;
    socket.connectToServer(runtimeFolder() + u"/zhixiu.socket"_s);
    return socket.waitForConnected(1000);
}

} // namespace

// Real copies of zhixiu, as a user's desktop starts them: same user, same runtime folder.
class SingleInstanceTest : public QObject
{
    Q_OBJECT

private:
    // Owns the processes. The pointers that start() hands out stay valid while the vector grows,
    // and end with cleanup().
    std::vector<std::unique_ptr<QProcess>> m_copies;

    QProcess *start(const QStringList &extraEnvironment = {})
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Offline: the sign-in form comes up without a service.
        environment.insert(u"ZHIXIU_SERVICE_ORIGIN"_s, u"http://127.0.0.1:9"_s);
        // Splits at the first '=' only, so a value may contain more of them;
        // "XDG_ACTIVATION_TOKEN=" sets an empty value. An inherited variable of the same name is
        // replaced.
        for (const QString &entry : extraEnvironment)
            environment.insert(entry.section(u'=', 0, 0), entry.section(u'=', 1));
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QStringLiteral(ZHIXIU_BIN_DIR "/zhixiu"), {});
        m_copies.push_back(std::move(process));
        return m_copies.back().get();
    }

private Q_SLOTS:
    // Runs after a failed test as well. A copy left alive would be the first one for the next
    // test.
    void cleanup()
    {
        for (const auto &process : m_copies) {
            process->kill();
            process->waitForFinished(5000);
        }
        m_copies.clear();
    }

    void laterCopyHandsOverItsActivationToken()
    {
        SingleInstance first;
        // The lock is claimed before listening, so the copy started below finds this process as
        // the first.
        QVERIFY(first.claim());
        first.listen();
        QSignalSpy activated(&first, &SingleInstance::activationRequested);

        QProcess *later = start({u"XDG_ACTIVATION_TOKEN=token-of-the-later-copy"_s});
        QVERIFY(later->waitForFinished(20000));
        QCOMPARE(later->exitStatus(), QProcess::NormalExit);
        QCOMPARE(later->exitCode(), 0);
        QTRY_COMPARE(activated.size(), 1);
        QCOMPARE(activated.front().front().toString(), u"token-of-the-later-copy"_s);

        // Without a token the request still comes.
        QProcess *plain = start({u"XDG_ACTIVATION_TOKEN="_s});
        QVERIFY(plain->waitForFinished(20000));
        QCOMPARE(plain->exitCode(), 0);
        QTRY_COMPARE(activated.size(), 2);
        QCOMPARE(activated.back().front().toString(), QString());
    }

    void secondStartLeavesTheFirstRunning()
    {
        QProcess *first = start();
        QTRY_VERIFY_WITH_TIMEOUT(listening(), 30000);
        QProcess *second = start();
        QVERIFY(second->waitForFinished(20000));
        QCOMPARE(second->exitCode(), 0);
        QCOMPARE(first->state(), QProcess::Running);
    }

    void simultaneousStartsLeaveOne()
    {
        // With 20 starts, the wait below ends once 19 processes are no longer running. A crashed
        // copy would count too, hence the exit checks that follow.
        constexpr int copies = 20;
        for (int i = 0; i < copies; ++i)
            start();
        // Every copy but one hands over and ends with 0.
        QTRY_VERIFY_WITH_TIMEOUT(
            std::count_if(m_copies.begin(), m_copies.end(),
                          [](const auto &p) { return p->state() == QProcess::NotRunning; })
                == copies - 1,
            60000);
        QTRY_VERIFY_WITH_TIMEOUT(listening(), 30000);
        int running = 0;
        for (const auto &process : m_copies) {
            if (process->state() == QProcess::Running) {
                ++running;
                continue;
            }
            QCOMPARE(process->exitStatus(), QProcess::NormalExit);
            QCOMPARE(process->exitCode(), 0);
        }
        QCOMPARE(running, 1);
    }

    void crashedCopyDoesNotBlockTheNext()
    {
        QProcess *crashed = start();
        QTRY_VERIFY_WITH_TIMEOUT(listening(), 30000);
        ::kill(pid_t(crashed->processId()), SIGKILL);
        QVERIFY(crashed->waitForFinished(5000));
        // The process is gone, so nothing accepts the connection even though the socket's file
        // remains.
        QVERIFY(!listening());

        // Its lock and socket are left behind; the next copy runs as the first one.
        QProcess *next = start();
        QTRY_VERIFY_WITH_TIMEOUT(listening(), 30000);
        // Still running after someone listens, so the listener is this copy, which the following
        // start confirms by handing over.
        QCOMPARE(next->state(), QProcess::Running);
        QProcess *after = start();
        QVERIFY(after->waitForFinished(20000));
        QCOMPARE(after->exitCode(), 0);
        QCOMPARE(next->state(), QProcess::Running);
    }
};

QTEST_MAIN(SingleInstanceTest)
#include "single_instance_test.moc"
