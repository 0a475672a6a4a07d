#include "platform/encrypted_secure_store.h"
#include "secure_store_outcome.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QTest>

using namespace zhixiu::platform;
using zhixiu::testing::outcomeOf;

namespace {

const QString secretService = QStringLiteral("org.freedesktop.secrets");

// A Secret Service that turns down every call, as one whose user said no.
class RefusingKeychain : public QDBusVirtualObject
{
public:
    RefusingKeychain()
    {
        m_registered
            = QDBusConnection::sessionBus().registerVirtualObject(
                  QStringLiteral("/org/freedesktop/secrets"), this, QDBusConnection::SubPath)
            && QDBusConnection::sessionBus().registerService(secretService);
    }
    ~RefusingKeychain() override
    {
        QDBusConnection::sessionBus().unregisterService(secretService);
        QDBusConnection::sessionBus().unregisterObject(QStringLiteral("/org/freedesktop/secrets"),
                                                       QDBusConnection::UnregisterTree);
    }
    bool registered() const { return m_registered; }

    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        return connection.send(
            message.createErrorReply(QDBusError::AccessDenied, QStringLiteral("refused")));
    }

private:
    bool m_registered = false;
};

QString keyFilePath()
{
    return EncryptedSecureStore::keyFilePath(EncryptedSecureStore::defaultDirectory());
}

} // namespace

// Runs on a session bus on which no keychain service runs or can be started.
class SecureStoreBusWithoutKeychainTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        zhixiu::testing::actAsTheApp();
        QVERIFY(QDBusConnection::sessionBus().isConnected());
    }

    void cleanup() { zhixiu::testing::forgetDefaultStore(); }

    void keyFileWhenNoKeychainIsOnTheBus()
    {
        qputenv("ZHIXIU_KEY_FILE", "1");
        const QString key = QStringLiteral("zhixiu.https://chat.example.cn");
        const auto store = EncryptedSecureStore::createDefault();
        QCOMPARE(store->keyPlace(), zhixiu::platform::KeyPlace::Keychain);
        const auto written = outcomeOf(store->write(key, QStringLiteral("t")));
        QVERIFY2(!written.failed, qPrintable(written.error));
        QVERIFY(QFile::exists(keyFilePath()));
        // What the user is told about where the key is.
        QCOMPARE(store->keyPlace(), zhixiu::platform::KeyPlace::KeyFile);
        QCOMPARE(outcomeOf(EncryptedSecureStore::createDefault()->read(key)).value,
                 QStringLiteral("t"));
    }

    void refusingKeychainIsNoReasonForTheKeyFile_data()
    {
        QTest::addColumn<bool>("keyFile");
        QTest::newRow("keychain only") << false;
        QTest::newRow("key file opted in") << true;
    }

    void refusingKeychainIsNoReasonForTheKeyFile()
    {
        // A key file beside the keychain would leave records sealed under two keys in turn.
        QFETCH(bool, keyFile);
        if (keyFile)
            qputenv("ZHIXIU_KEY_FILE", "1");
        RefusingKeychain keychain;
        QVERIFY(keychain.registered());
        const auto store = EncryptedSecureStore::createDefault();
        const auto written = outcomeOf(
            store->write(QStringLiteral("zhixiu.https://chat.example.cn"), QStringLiteral("t")));
        QVERIFY(written.failed);
        QCOMPARE(written.error, zhixiu::testing::refusedKeychainMessage);
        QCOMPARE(store->keyPlace(), zhixiu::platform::KeyPlace::Keychain);
        QVERIFY(!QFile::exists(keyFilePath()));
    }
};

QTEST_GUILESS_MAIN(SecureStoreBusWithoutKeychainTest)
#include "secure_store_bus_without_keychain_test.moc"
