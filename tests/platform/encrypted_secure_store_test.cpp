#include "platform/encrypted_secure_store.h"
#include "secure_store_outcome.h"

#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <qt6keychain/keychain.h>
#include <sodium.h>

#include <sys/stat.h>

#include <cstring>

using namespace zhixiu::platform;
using zhixiu::testing::encodingsOf;
using zhixiu::testing::filesHolding;
using zhixiu::testing::missingKeyMessage;
using zhixiu::testing::outcomeOf;
using zhixiu::testing::StoreOutcome;

namespace {

const QString service = QStringLiteral("cn.zhixiu.desktop");

// Runs job on account's entry; whether it came to an end, with or without an error.
bool ranOn(QKeychain::Job &job, const QString &account)
{
    job.setAutoDelete(false);
    job.setKey(account);
    QSignalSpy finished(&job, &QKeychain::Job::finished);
    job.start();
    return !finished.isEmpty() || finished.wait(10000);
}

// The text the keychain holds for account, or nullopt when it holds none.
std::optional<QString> keychainEntry(const QString &account)
{
    QKeychain::ReadPasswordJob job(service);
    if (!ranOn(job, account) || job.error() != QKeychain::NoError)
        return std::nullopt;
    return job.textData();
}

// Removes account's entry from the keychain, as a reset of the keychain would.
bool forgetKeychainEntry(const QString &account)
{
    QKeychain::DeletePasswordJob job(service);
    return ranOn(job, account) && job.error() == QKeychain::NoError;
}

QByteArray contentsOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int modeOf(const QString &path)
{
    struct stat info = {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

QByteArray randomKey()
{
    QByteArray key(MasterKey::size, Qt::Uninitialized);
    randombytes_buf(key.data(), key.size());
    return key;
}

// A source that holds the given key, such as one the keychain never saw.
class FixedKeySource : public MasterKeySource
{
public:
    explicit FixedKeySource(QByteArray key)
        : m_key(std::move(key))
    { }
    QCoro::Task<std::unique_ptr<MasterKey>> load() override
    {
        auto key = std::make_unique<MasterKey>();
        std::memcpy(key->data(), m_key.constData(), MasterKey::size);
        co_return key;
    }
    // It always has a key, so the store never makes one.
    QCoro::Task<void> save(const MasterKey &) override { co_return; }

private:
    QByteArray m_key;
};

// A record as stores sealed it before files named their key: version 1, nonce, ciphertext.
QByteArray sealedWithoutKeyId(const QByteArray &key, const QString &name, const QString &value)
{
    const QByteArray ad = QByteArray(1, 1) + name.toUtf8();
    const QByteArray plain = value.toUtf8();
    QByteArray sealed(1 + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + plain.size()
                          + crypto_aead_xchacha20poly1305_ietf_ABYTES,
                      Qt::Uninitialized);
    sealed[0] = 1;
    auto *nonce = reinterpret_cast<unsigned char *>(sealed.data() + 1);
    randombytes_buf(nonce, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        nonce + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, nullptr,
        reinterpret_cast<const unsigned char *>(plain.constData()), plain.size(),
        reinterpret_cast<const unsigned char *>(ad.constData()), ad.size(), nullptr, nonce,
        reinterpret_cast<const unsigned char *>(key.constData()));
    return sealed;
}

const QString otherKeyMessage
    = QStringLiteral("安全存储中的数据是用另一把主密钥加密的，当前的主密钥无法打开");
const QString alteredMessage = QStringLiteral("安全存储中的数据无法解密：文件已损坏或被改动");
const QString unknownFormatMessage = QStringLiteral("安全存储中的数据格式无法识别");

enum class Operation { Read, Write, Remove };

enum class Alteration {
    FlipTag,
    FlipKeyId,
    FlipNonce,
    FlipCipher,
    OtherVersion,
    Truncate,
    Empty,
    MovedHere
};

// Offsets in a sealed file: version byte, key id, nonce, then ciphertext and tag.
constexpr int keyIdAt = 1;
constexpr int nonceAt = 9;
constexpr int cipherAt = 33;

} // namespace

Q_DECLARE_METATYPE(Alteration)
Q_DECLARE_METATYPE(Operation)

class EncryptedSecureStoreTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { zhixiu::testing::actAsTheApp(); }

    void roundTrip_data()
    {
        QTest::addColumn<QString>("value");
        QTest::newRow("empty") << QString();
        QTest::newRow("text") << QStringLiteral("令牌 abc\n第二行\t\"引号\" ");
        QTest::newRow("large") << QString(300000, u'令');
    }

    void roundTrip()
    {
        QFETCH(QString, value);
        const QString key = QStringLiteral("zhixiu.https://chat.example.cn:8443");
        const auto store = EncryptedSecureStore::createDefault();

        const auto absent = outcomeOf(store->read(key));
        QVERIFY2(!absent.failed, qPrintable(absent.error));
        QVERIFY(!absent.value);

        QVERIFY(!outcomeOf(store->write(key, QStringLiteral("first"))).failed);
        const auto written = outcomeOf(store->write(key, value));
        QVERIFY2(!written.failed, qPrintable(written.error));
        QCOMPARE(outcomeOf(store->read(key)).value, value);
        // A new instance finds the same master key in the keychain.
        QCOMPARE(outcomeOf(EncryptedSecureStore::createDefault()->read(key)).value, value);

        QVERIFY(!outcomeOf(store->remove(key)).failed);
        const auto removed = outcomeOf(store->read(key));
        QVERIFY(!removed.failed);
        QVERIFY(!removed.value);
        QVERIFY(!outcomeOf(store->remove(key)).failed);
    }

    void keepsNothingInClear()
    {
        const QString key = QStringLiteral("zhixiu.models.https://api.example.cn.timeline-7");
        const QString secret = QStringLiteral("sk-4f1c9e7a2b6d8e0f-棠青-secret");
        EncryptedSecureStore store(EncryptedSecureStore::defaultDirectory(),
                                   std::make_shared<KeychainKeySource>());
        QVERIFY(!outcomeOf(store.write(key, secret)).failed);

        const auto master = keychainEntry(QStringLiteral("master-key"));
        QVERIFY(master);
        const QByteArray masterBytes = QByteArray::fromBase64(master->toLatin1());
        QCOMPARE(masterBytes.size(), qsizetype(MasterKey::size));

        const QString directory = EncryptedSecureStore::defaultDirectory();
        QList<QByteArray> needles = encodingsOf(secret) + encodingsOf(key);
        needles << masterBytes << master->toLatin1();
        QCOMPARE(filesHolding(directory, needles), QStringList());
        QVERIFY(!QFile::exists(EncryptedSecureStore::keyFilePath(directory)));
        QCOMPARE(modeOf(directory), 0700);
        QCOMPARE(modeOf(store.filePath(key)), 0600);
    }

    void rejectsAlteredFiles_data()
    {
        QTest::addColumn<Alteration>("alteration");
        QTest::addColumn<QString>("error");
        QTest::newRow("tag flipped") << Alteration::FlipTag << alteredMessage;
        // A changed key id cannot be told from a file of another key.
        QTest::newRow("key id flipped") << Alteration::FlipKeyId << otherKeyMessage;
        QTest::newRow("nonce flipped") << Alteration::FlipNonce << alteredMessage;
        QTest::newRow("ciphertext flipped") << Alteration::FlipCipher << alteredMessage;
        QTest::newRow("other version") << Alteration::OtherVersion << unknownFormatMessage;
        QTest::newRow("truncated") << Alteration::Truncate << alteredMessage;
        QTest::newRow("empty") << Alteration::Empty << unknownFormatMessage;
        QTest::newRow("moved from another key") << Alteration::MovedHere << alteredMessage;
    }

    void rejectsAlteredFiles()
    {
        QFETCH(Alteration, alteration);
        QFETCH(QString, error);
        const QString victim = QStringLiteral("zhixiu.https://a.example.cn");
        const QString other = QStringLiteral("zhixiu.https://b.example.cn");
        EncryptedSecureStore store(EncryptedSecureStore::defaultDirectory(),
                                   std::make_shared<KeychainKeySource>());
        QVERIFY(!outcomeOf(store.write(victim, QStringLiteral("victim value"))).failed);
        QVERIFY(!outcomeOf(store.write(other, QStringLiteral("other value"))).failed);

        QFile file(store.filePath(victim));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray bytes = file.readAll();
        file.close();
        switch (alteration) {
        case Alteration::FlipTag:
            bytes[bytes.size() - 1] = char(bytes.at(bytes.size() - 1) ^ 0x01);
            break;
        case Alteration::FlipKeyId:
            bytes[keyIdAt + 3] = char(bytes.at(keyIdAt + 3) ^ 0x04);
            break;
        case Alteration::FlipNonce:
            bytes[nonceAt + 2] = char(bytes.at(nonceAt + 2) ^ 0x80);
            break;
        case Alteration::FlipCipher:
            bytes[cipherAt + 5] = char(bytes.at(cipherAt + 5) ^ 0x20);
            break;
        case Alteration::OtherVersion:
            bytes[0] = char(bytes.at(0) + 1);
            break;
        case Alteration::Truncate:
            bytes.truncate(bytes.size() - 1);
            break;
        case Alteration::Empty:
            bytes.clear();
            break;
        case Alteration::MovedHere: {
            QFile source(store.filePath(other));
            QVERIFY(source.open(QIODevice::ReadOnly));
            bytes = source.readAll();
            break;
        }
        }
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(bytes), bytes.size());
        file.close();

        const auto read = outcomeOf(store.read(victim));
        QVERIFY(read.failed);
        QVERIFY(!read.error.isEmpty());
        QVERIFY(!read.error.startsWith(u"unexpected"));
        QCOMPARE(read.error, error);
        QCOMPARE(outcomeOf(store.read(other)).value, QStringLiteral("other value"));
    }

    void rejectsAnotherMasterKey()
    {
        const QString key = QStringLiteral("zhixiu.https://chat.example.cn");
        const QString directory = EncryptedSecureStore::defaultDirectory();
        EncryptedSecureStore store(directory, std::make_shared<KeychainKeySource>());
        QVERIFY(!outcomeOf(store.write(key, QStringLiteral("token"))).failed);

        EncryptedSecureStore stranger(directory, std::make_shared<FixedKeySource>(randomKey()));
        const auto read = outcomeOf(stranger.read(key));
        QVERIFY(read.failed);
        QVERIFY(!read.value);
        // Named as such: nothing was damaged, the keychain holds another key.
        QCOMPARE(read.error, otherKeyMessage);
    }

    void opensRecordsSealedWithoutKeyId_data()
    {
        QTest::addColumn<bool>("sameKey");
        QTest::addColumn<std::optional<QString>>("value");
        QTest::addColumn<QString>("error");
        QTest::newRow("sealed under this key")
            << true << std::optional(QStringLiteral("令牌 v1")) << QString();
        QTest::newRow("sealed under another key")
            << false << std::optional<QString>()
            << QStringLiteral("安全存储中的数据无法解密：文件已损坏、被改动或主密钥不符");
    }

    void opensRecordsSealedWithoutKeyId()
    {
        QFETCH(bool, sameKey);
        QFETCH(std::optional<QString>, value);
        QFETCH(QString, error);
        QTemporaryDir directory;
        const QByteArray key = randomKey();
        const QString name = QStringLiteral("zhixiu.https://chat.example.cn");
        EncryptedSecureStore store(directory.path(), std::make_shared<FixedKeySource>(key));
        QFile file(store.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(
            sealedWithoutKeyId(sameKey ? key : randomKey(), name, QStringLiteral("令牌 v1")));
        file.close();

        const auto read = outcomeOf(store.read(name));
        QCOMPARE(read.value, value);
        QCOMPARE(read.error, error);
        // Written anew, the record names its key.
        QVERIFY(!outcomeOf(store.write(name, QStringLiteral("令牌 v2"))).failed);
        EncryptedSecureStore stranger(directory.path(),
                                      std::make_shared<FixedKeySource>(randomKey()));
        QCOMPARE(outcomeOf(stranger.read(name)).error, otherKeyMessage);
        QCOMPARE(outcomeOf(store.read(name)).value, QStringLiteral("令牌 v2"));
    }

    void absentKeysLeaveTheKeychainAlone()
    {
        // A fresh device looks up its sign-in before it has anything sealed: no key is made.
        QTemporaryDir directory;
        const QString account = QStringLiteral("master-key-untouched");
        EncryptedSecureStore store(directory.path(),
                                   std::make_shared<KeychainKeySource>(service, account));
        const auto read = outcomeOf(store.read(QStringLiteral("zhixiu.https://chat.example.cn")));
        QVERIFY2(!read.failed, qPrintable(read.error));
        QCOMPARE(read.value, std::nullopt);
        QVERIFY(!outcomeOf(store.remove(QStringLiteral("zhixiu.https://chat.example.cn"))).failed);
        QVERIFY(!keychainEntry(account));
    }

    void firstUseMakesOneKey()
    {
        // Operations that start together on an empty keychain must agree on one key.
        QTemporaryDir directory;
        const QString account = QStringLiteral("master-key-first-use");
        QVERIFY(!keychainEntry(account));
        EncryptedSecureStore store(directory.path(),
                                   std::make_shared<KeychainKeySource>(service, account));
        auto both = [](EncryptedSecureStore &s) -> QCoro::Task<void> {
            auto first = s.write(QStringLiteral("one"), QStringLiteral("1"));
            auto second = s.write(QStringLiteral("two"), QStringLiteral("2"));
            co_await first;
            co_await second;
        };
        QVERIFY(!outcomeOf(both(store)).failed);

        EncryptedSecureStore later(directory.path(),
                                   std::make_shared<KeychainKeySource>(service, account));
        QCOMPARE(outcomeOf(later.read(QStringLiteral("one"))).value, QStringLiteral("1"));
        QCOMPARE(outcomeOf(later.read(QStringLiteral("two"))).value, QStringLiteral("2"));
    }

    void lostKeyKeepsRecords_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::newRow("read") << Operation::Read;
        QTest::newRow("write") << Operation::Write;
        QTest::newRow("remove") << Operation::Remove;
    }

    void lostKeyKeepsRecords()
    {
        // The keychain was reset (or another session's keychain answers): a new key could never
        // open what is sealed here, so none is made and the records stay as they are.
        QFETCH(Operation, operation);
        QTemporaryDir directory;
        const QString account = QStringLiteral("master-key-lost-") + QTest::currentDataTag();
        const QString key = QStringLiteral("zhixiu.https://chat.example.cn");
        EncryptedSecureStore before(directory.path(),
                                    std::make_shared<KeychainKeySource>(service, account));
        QVERIFY(!outcomeOf(before.write(key, QStringLiteral("token"))).failed);
        const QByteArray sealed = contentsOf(before.filePath(key));
        QVERIFY(forgetKeychainEntry(account));

        EncryptedSecureStore after(directory.path(),
                                   std::make_shared<KeychainKeySource>(service, account));
        StoreOutcome outcome;
        switch (operation) {
        case Operation::Read:
            outcome = outcomeOf(after.read(key));
            break;
        case Operation::Write:
            outcome = outcomeOf(after.write(QStringLiteral("zhixiu.other"), QStringLiteral("v")));
            break;
        case Operation::Remove:
            outcome = outcomeOf(after.remove(key));
            break;
        }
        QVERIFY(outcome.failed);
        QCOMPARE(outcome.error, missingKeyMessage);
        QCOMPARE(keychainEntry(account), std::nullopt);
        QCOMPARE(QDir(directory.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList {QFileInfo(before.filePath(key)).fileName()});
        QCOMPARE(contentsOf(before.filePath(key)), sealed);
    }

    void storesStartingTogetherMakeOneKey()
    {
        // Two stores (two processes, in effect) on one fresh directory and keychain.
        QTemporaryDir directory;
        const QString account = QStringLiteral("master-key-together");
        EncryptedSecureStore first(directory.path(),
                                   std::make_shared<KeychainKeySource>(service, account));
        EncryptedSecureStore second(directory.path(),
                                    std::make_shared<KeychainKeySource>(service, account));
        auto both = [](EncryptedSecureStore &a, EncryptedSecureStore &b) -> QCoro::Task<void> {
            auto one = a.write(QStringLiteral("one"), QStringLiteral("1"));
            auto two = b.write(QStringLiteral("two"), QStringLiteral("2"));
            co_await one;
            co_await two;
        };
        const auto written = outcomeOf(both(first, second));
        QVERIFY2(!written.failed, qPrintable(written.error));

        EncryptedSecureStore later(directory.path(),
                                   std::make_shared<KeychainKeySource>(service, account));
        QCOMPARE(outcomeOf(later.read(QStringLiteral("one"))).value, QStringLiteral("1"));
        QCOMPARE(outcomeOf(later.read(QStringLiteral("two"))).value, QStringLiteral("2"));
        QStringList expected = {QFileInfo(later.filePath(QStringLiteral("one"))).fileName(),
                                QFileInfo(later.filePath(QStringLiteral("two"))).fileName()};
        expected.sort();
        QCOMPARE(QDir(directory.path())
                     .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name),
                 expected);
    }

    void lockLeftByAProcessThatIsGone()
    {
        // A process that died while making the key left its lock behind.
        QTemporaryDir directory;
        QProcess gone;
        gone.start(QStringLiteral("true"));
        QVERIFY(gone.waitForStarted());
        const qint64 pid = gone.processId();
        QVERIFY(gone.waitForFinished());
        QFile lock(EncryptedSecureStore::lockFilePath(directory.path()));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.write(QByteArray::number(pid) + "\ntrue\n" + QSysInfo::machineHostName().toUtf8()
                   + '\n' + QSysInfo::machineUniqueId() + '\n' + QSysInfo::bootUniqueId() + '\n');
        lock.close();

        const QString account = QStringLiteral("master-key-stale-lock");
        EncryptedSecureStore store(directory.path(),
                                   std::make_shared<KeychainKeySource>(service, account));
        const auto written = outcomeOf(store.write(QStringLiteral("one"), QStringLiteral("1")));
        QVERIFY2(!written.failed, qPrintable(written.error));
        QVERIFY(keychainEntry(account));
        QVERIFY(!lock.exists());
    }
};

QTEST_GUILESS_MAIN(EncryptedSecureStoreTest)
#include "encrypted_secure_store_test.moc"
