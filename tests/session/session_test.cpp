#include "await.h"
#include "devserver_process.h"
#include "memory_platform.h"
#include "service/chat_client.h"
#include "service/chat_store.h"
#include "service/errors.h"
#include "session/session.h"
#include "session/sign_in.h"

#include <QSignalSpy>
#include <QTest>

using namespace zhixiu;
using namespace zhixiu::testing;
using json = nlohmann::ordered_json;

namespace {

const QString user = QStringLiteral("alice");
const QString password = QStringLiteral("alice-pass-1");

// A part that writes down what the session asks of it and what the device holds meanwhile.
class RecordingPart : public SessionPart
{
public:
    RecordingPart(QStringList &log, QString name, std::function<QString()> state)
        : m_log(log)
        , m_name(std::move(name))
        , m_state(std::move(state))
    { }

    void conversationShown() override { m_log << m_name + QStringLiteral(":shown"); }
    void resumed() override { m_log << m_name + QStringLiteral(":resumed"); }
    void stayed() override { m_log << m_name + QStringLiteral(":stayed"); }
    QCoro::Task<void> detach() override
    {
        m_log << m_name + QStringLiteral(":detach ") + m_state();
        co_return;
    }
    QCoro::Task<void> signOut(bool expired) override
    {
        m_log << m_name + (expired ? QStringLiteral(":expired ") : QStringLiteral(":signOut "))
                + m_state();
        co_return;
    }

private:
    QStringList &m_log;
    QString m_name;
    std::function<QString()> m_state;
};

} // namespace

// One signed-in session against the real devserver: what sign-out does, and in which order.
class SessionTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void signOutRunsItsStepsInOrder_data();
    void signOutRunsItsStepsInOrder();
    void unreachableLogoutKeepsTheSignIn();
    void rejectedTokenReportsExpiry();

private:
    // A session of a fresh sign-in, with two recording parts, its token and cache on the device;
    // null when the cache was never written.
    std::unique_ptr<Session> signedIn();
    // "valid", "revoked", or "unreachable" without a service.
    QString tokenState(const QString &token);
    QString tokenKey() const { return loginKey(ChatClient::originOf(m_server->origin())); }
    QString cacheKey() const
    {
        return QStringLiteral("zhixiu.chat.") + ChatClient::originOf(m_server->origin());
    }

    std::unique_ptr<DevServerProcess> m_server;
    MemoryPlatform m_device;
    QStringList m_log;
};

void SessionTest::init()
{
    m_server = std::make_unique<DevServerProcess>(
        QStringList {QStringLiteral("--user"), user + QLatin1Char(':') + password});
    QVERIFY2(m_server->start(), qPrintable(m_server->errors()));
    m_device = MemoryPlatform();
    m_log.clear();
}

void SessionTest::cleanup()
{
    m_server.reset();
}

std::unique_ptr<Session> SessionTest::signedIn()
{
    auto *client = new ChatClient(m_device.random, m_server->origin());
    await(client->signIn(user, password));
    await(keepSignIn(*m_device.secureStore, *client));
    auto session = std::make_unique<Session>(m_device.platform(), client);
    // What a part can see: whether the token still works, and whether the cache is there.
    auto state = [this, token = *client->token()] {
        return QStringLiteral("token=%1 cache=%2")
            .arg(tokenState(token),
                 m_device.secureStore->values.contains(cacheKey()) ? QStringLiteral("kept")
                                                                   : QStringLiteral("gone"));
    };
    session->addPart(std::make_unique<RecordingPart>(m_log, QStringLiteral("worker"), state));
    session->addPart(std::make_unique<RecordingPart>(m_log, QStringLiteral("notices"), state));
    await(session->store().initialize());
    // The store's first cache write, so that a sign-out has a cache to delete.
    if (!QTest::qWaitFor([this] { return m_device.secureStore->values.contains(cacheKey()); }))
        return nullptr;
    return session;
}

QString SessionTest::tokenState(const QString &token)
{
    ChatClient probe(m_device.random, m_server->origin());
    probe.restoreSignIn(token);
    try {
        await(probe.request(QStringLiteral("/api/chat/session")));
        return QStringLiteral("valid");
    } catch (const LoginRequired &) {
        return QStringLiteral("revoked");
    } catch (const TransportError &) {
        return QStringLiteral("unreachable");
    }
}

void SessionTest::signOutRunsItsStepsInOrder_data()
{
    QTest::addColumn<bool>("expired");
    QTest::addColumn<QStringList>("steps");
    QTest::newRow("the user's own") << false
                                    << QStringList {
                                           "worker:detach token=valid cache=kept",
                                           "notices:detach token=valid cache=kept",
                                           "worker:signOut token=revoked cache=gone",
                                           "notices:signOut token=revoked cache=gone",
                                       };
    // The service ended the sign-in: no goodbye and no logout request.
    QTest::newRow("expired") << true
                             << QStringList {
                                    "worker:expired token=valid cache=gone",
                                    "notices:expired token=valid cache=gone",
                                };
}

void SessionTest::signOutRunsItsStepsInOrder()
{
    QFETCH(bool, expired);
    QFETCH(QStringList, steps);
    auto session = signedIn();
    QVERIFY(session);
    QVERIFY(session->store().loaded());
    QVERIFY(m_device.secureStore->values.contains(tokenKey()));
    session->conversationShown();
    session->resumed();
    QCOMPARE(m_log,
             (QStringList {"worker:shown", "notices:shown", "worker:resumed", "notices:resumed"}));
    m_log.clear();

    auto leaving = session->leave(expired);
    // A second sign-out while the first waits for the service does nothing.
    if (!expired)
        QCOMPARE(await(session->leave(expired)), Session::LeaveResult::Busy);
    QCOMPARE(await(std::move(leaving)), Session::LeaveResult::SignedOut);
    QCOMPARE(m_log, steps);
    QVERIFY(!m_device.secureStore->values.contains(tokenKey()));
    QVERIFY(!m_device.secureStore->values.contains(cacheKey()));

    // Disposing stops the store, which closes the client.
    session->dispose();
    QVERIFY(session->store().disposed());
    QVERIFY(session->client().closed());
}

void SessionTest::unreachableLogoutKeepsTheSignIn()
{
    auto session = signedIn();
    QVERIFY(session);
    m_server->stop();
    QCOMPARE(await(session->leave()), Session::LeaveResult::StillSignedIn);
    QCOMPARE(m_log,
             (QStringList {"worker:detach token=unreachable cache=kept",
                           "notices:detach token=unreachable cache=kept", "worker:stayed",
                           "notices:stayed"}));
    QVERIFY(m_device.secureStore->values.contains(tokenKey()));
    QVERIFY(m_device.secureStore->values.contains(cacheKey()));
    QVERIFY(!session->leaving());
    // A 401 still signs out as expired afterwards.
    QVERIFY(bool(session->client().onUnauthorized));
}

void SessionTest::rejectedTokenReportsExpiry()
{
    auto session = signedIn();
    QVERIFY(session);
    QSignalSpy expired(session.get(), &Session::expired);
    // Another device signs the token out behind this session's back.
    ChatClient other(m_device.random, m_server->origin());
    other.restoreSignIn(*session->client().token());
    await(other.request(QStringLiteral("/api/auth/logout"), json::object()));

    QVERIFY_THROWS_EXCEPTION(LoginRequired,
                             await(session->client().request(QStringLiteral("/api/chat/session"))));
    QCOMPARE(expired.size(), 1);

    // During a sign-out a 401 reports nothing: the sign-out is already under way.
    auto leaving = session->leave(true);
    QVERIFY_THROWS_EXCEPTION(LoginRequired,
                             await(session->client().request(QStringLiteral("/api/chat/session"))));
    QCOMPARE(expired.size(), 1);
    QCOMPARE(await(std::move(leaving)), Session::LeaveResult::SignedOut);
}

QTEST_MAIN(SessionTest)
#include "session_test.moc"
