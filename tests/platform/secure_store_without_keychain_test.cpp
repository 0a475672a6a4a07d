#include "platform/encrypted_secure_store.h"
#include "secure_store_outcome.h"

#include <QDir>
#include <QTest>

#include <sys/stat.h>

using namespace zhixiu::platform;
using zhixiu::testing::encodingsOf;
using zhixiu::testing::filesHolding;
using zhixiu::testing::outcomeOf;

// Runs with a session bus address that leads nowhere: no keychain answers.
class SecureStoreWithoutKeychainTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { zhixiu::testing::actAsTheApp(); }
    void cleanup() { zhixiu::testing::forgetDefaultStore(); }

    void failsClosed()
    {
        const auto store = EncryptedSecureStore::createDefault();
        const QString key = QStringLiteral("zhixiu.https://chat.example.cn");
        const QString message = QStringLiteral("系统钥匙串不可用，无法安全保存登录信息");
        const auto written = outcomeOf(store->write(key, QStringLiteral("token")));
        QVERIFY(written.failed);
        QCOMPARE(written.error, message);
        QVERIFY(QDir(EncryptedSecureStore::defaultDirectory()).isEmpty());

        // A key that was never sealed holds nothing to protect.
        const auto absent = outcomeOf(store->read(key));
        QVERIFY2(!absent.failed, qPrintable(absent.error));
        QCOMPARE(absent.value, std::nullopt);
        QVERIFY(!outcomeOf(store->remove(key)).failed);

        // A record sealed earlier neither opens nor goes away without its key.
        const QString sealed = QStringLiteral("zhixiu.https://earlier.example.cn");
        const QString path = static_cast<EncryptedSecureStore &>(*store).filePath(sealed);
        QVERIFY(QDir().mkpath(EncryptedSecureStore::defaultDirectory()));
        QFile record(path);
        QVERIFY(record.open(QIODevice::WriteOnly));
        record.write(QByteArray(64, '\x01'));
        record.close();
        const auto read = outcomeOf(store->read(sealed));
        QVERIFY(read.failed);
        QCOMPARE(read.error, message);
        QCOMPARE(outcomeOf(store->remove(sealed)).error, message);
        QVERIFY(QFile::exists(path));
    }

    void keyFileWhenOptedIn()
    {
        qputenv("ZHIXIU_KEY_FILE", "1");
        const QString key = QStringLiteral("zhixiu.https://chat.example.cn");
        const QString secret = QStringLiteral("bearer-7c1e55d09a-棠青");
        const auto store = EncryptedSecureStore::createDefault();
        const auto written = outcomeOf(store->write(key, secret));
        QVERIFY2(!written.failed, qPrintable(written.error));
        QCOMPARE(outcomeOf(store->read(key)).value, secret);

        const QString directory = EncryptedSecureStore::defaultDirectory();
        const QString keyFile = EncryptedSecureStore::keyFilePath(directory);
        struct stat info = {};
        QCOMPARE(::stat(QFile::encodeName(keyFile).constData(), &info), 0);
        QCOMPARE(int(info.st_mode & 07777), 0600);
        QCOMPARE(qint64(info.st_size), qint64(MasterKey::size));
        QCOMPARE(filesHolding(directory, encodingsOf(secret)), QStringList());

        QCOMPARE(outcomeOf(EncryptedSecureStore::createDefault()->read(key)).value, secret);
    }

    void lostKeyFileKeepsRecords()
    {
        // A new key file could never open what the lost one sealed: none is made.
        qputenv("ZHIXIU_KEY_FILE", "1");
        const QString key = QStringLiteral("zhixiu.https://chat.example.cn");
        QVERIFY(!outcomeOf(EncryptedSecureStore::createDefault()->write(key, QStringLiteral("t")))
                     .failed);
        const QString keyFile
            = EncryptedSecureStore::keyFilePath(EncryptedSecureStore::defaultDirectory());
        QVERIFY(QFile::remove(keyFile));

        const auto store = EncryptedSecureStore::createDefault();
        const QString message = zhixiu::testing::missingKeyMessage;
        QCOMPARE(outcomeOf(store->read(key)).error, message);
        QCOMPARE(outcomeOf(store->write(QStringLiteral("zhixiu.other"), QStringLiteral("v"))).error,
                 message);
        QVERIFY(!QFile::exists(keyFile));
        QVERIFY(QFile::exists(static_cast<EncryptedSecureStore &>(*store).filePath(key)));
    }

    void refusesUnsafeKeyFile_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("size");
        QTest::newRow("group readable") << 0640 << int(MasterKey::size);
        QTest::newRow("world readable") << 0604 << int(MasterKey::size);
        QTest::newRow("too short") << 0600 << 16;
        QTest::newRow("too long") << 0600 << int(MasterKey::size) + 1;
    }

    void refusesUnsafeKeyFile()
    {
        QFETCH(int, mode);
        QFETCH(int, size);
        qputenv("ZHIXIU_KEY_FILE", "1");
        const QString directory = EncryptedSecureStore::defaultDirectory();
        const QString keyFile = EncryptedSecureStore::keyFilePath(directory);
        QVERIFY(QDir().mkpath(directory));
        const QByteArray contents(size, 'k');
        QFile file(keyFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(contents);
        file.close();
        QCOMPARE(::chmod(QFile::encodeName(keyFile).constData(), mode_t(mode)), 0);

        const auto store = EncryptedSecureStore::createDefault();
        const auto written = outcomeOf(store->write(QStringLiteral("k"), QStringLiteral("v")));
        QVERIFY(written.failed);
        QVERIFY2(written.error.contains(QDir::toNativeSeparators(keyFile)),
                 qPrintable(written.error));
        // The refused file stays as it was: it may hold the only copy of a key.
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), contents);
    }
};

QTEST_GUILESS_MAIN(SecureStoreWithoutKeychainTest)
#include "secure_store_without_keychain_test.moc"
