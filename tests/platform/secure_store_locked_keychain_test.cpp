#include "platform/encrypted_secure_store.h"
#include "secure_store_outcome.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDir>
#include <QTest>

using namespace zhixiu::platform;
using zhixiu::testing::missingKeyMessage;
using zhixiu::testing::outcomeOf;
using zhixiu::testing::refusedKeychainMessage;

namespace {

// A plain call rather than a QDBusInterface, whose meta objects the bus connection keeps past
// the end of the test.
QDBusMessage callKeychain(const QString &path, const QString &interface, const QString &method,
                          const QVariantList &arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"),
                                                       path, interface, method);
    call.setArguments(arguments);
    return QDBusConnection::sessionBus().call(call);
}

} // namespace

// Runs against a keychain that is there but locked, with no one to answer its unlock prompt:
// what a dismissed prompt or a refused access looks like to the store.
class SecureStoreLockedKeychainTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // With a display the keyring would prompt for its password, and wait for an answer.
        QVERIFY(qEnvironmentVariableIsEmpty("DISPLAY"));
        QVERIFY(qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"));
        zhixiu::testing::actAsTheApp();
        // A record sealed while the keychain was open.
        const auto written = outcomeOf(
            EncryptedSecureStore::createDefault()->write(record, QStringLiteral("token")));
        QVERIFY2(!written.failed, qPrintable(written.error));

        const QString service = QStringLiteral("/org/freedesktop/secrets");
        const QString serviceInterface = QStringLiteral("org.freedesktop.Secret.Service");
        const QDBusReply<QDBusObjectPath> collection = callKeychain(
            service, serviceInterface, QStringLiteral("ReadAlias"), {QStringLiteral("default")});
        QVERIFY2(collection.isValid(), qPrintable(collection.error().message()));
        const QDBusMessage locked = callKeychain(service, serviceInterface, QStringLiteral("Lock"),
                                                 {QVariant::fromValue(QList {collection.value()})});
        QVERIFY2(locked.type() == QDBusMessage::ReplyMessage, qPrintable(locked.errorMessage()));
        const QDBusReply<QDBusVariant> state = callKeychain(
            collection.value().path(), QStringLiteral("org.freedesktop.DBus.Properties"),
            QStringLiteral("Get"),
            {QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("Locked")});
        QVERIFY(state.isValid());
        QVERIFY(state.value().variant().toBool());
    }

    void cleanup() { qunsetenv("ZHIXIU_KEY_FILE"); }

    void lockedKeychainKeepsRecords_data() { keyFileOptions(); }

    void lockedKeychainKeepsRecords()
    {
        QFETCH(bool, keyFile);
        if (keyFile)
            qputenv("ZHIXIU_KEY_FILE", "1");
        const auto store = EncryptedSecureStore::createDefault();
        const QString path = static_cast<EncryptedSecureStore &>(*store).filePath(record);
        QCOMPARE(outcomeOf(store->read(record)).error, missingKeyMessage);
        QCOMPARE(outcomeOf(store->write(QStringLiteral("zhixiu.other"), QStringLiteral("v"))).error,
                 missingKeyMessage);
        QVERIFY(QFile::exists(path));
        QVERIFY(!QFile::exists(keyFilePath()));
    }

    void refusedKeychainIsNoReasonForTheKeyFile_data() { keyFileOptions(); }

    void refusedKeychainIsNoReasonForTheKeyFile()
    {
        // A key file beside the keychain would leave records sealed under two keys in turn.
        QFETCH(bool, keyFile);
        if (keyFile)
            qputenv("ZHIXIU_KEY_FILE", "1");
        QVERIFY(QDir(EncryptedSecureStore::defaultDirectory()).removeRecursively());
        const auto written = outcomeOf(
            EncryptedSecureStore::createDefault()->write(record, QStringLiteral("token")));
        QVERIFY(written.failed);
        QCOMPARE(written.error, refusedKeychainMessage);
        QVERIFY(!QFile::exists(keyFilePath()));
    }

private:
    static void keyFileOptions()
    {
        QTest::addColumn<bool>("keyFile");
        QTest::newRow("keychain only") << false;
        QTest::newRow("key file opted in") << true;
    }

    static QString keyFilePath()
    {
        return EncryptedSecureStore::keyFilePath(EncryptedSecureStore::defaultDirectory());
    }

    const QString record = QStringLiteral("zhixiu.https://chat.example.cn");
};

QTEST_GUILESS_MAIN(SecureStoreLockedKeychainTest)
#include "secure_store_locked_keychain_test.moc"
