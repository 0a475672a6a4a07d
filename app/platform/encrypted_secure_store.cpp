#include "platform/encrypted_secure_store.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QCryptographicHash>
#ifdef Q_OS_LINUX
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#endif
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QObject>
#include <QSaveFile>
#include <QStandardPaths>
#include <qt6keychain/keychain.h>
#include <sodium.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace zhixiu::platform {

// Lets operations that arrive while the master key is loading wait for that one load.
class KeyLoadGate : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void settled();
};

namespace {

// A sealed file: the version, from version 2 on the id of the sealing key, the nonce, then
// ciphertext and tag. Version 1 files are still read.
constexpr char formatVersion = 2;
constexpr char keylessVersion = 1;
constexpr qsizetype keyIdSize = 8;
constexpr qsizetype nonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr qsizetype tagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr auto ownerOnlyFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr auto ownerOnlyDirectory = ownerOnlyFile | QFileDevice::ExeOwner;

static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == MasterKey::size);
static_assert(keyIdSize <= crypto_generichash_BYTES_MIN);

void initSodium()
{
    static const int result = sodium_init();
    if (result < 0)
        throw SecureStoreError(QStringLiteral("加密库初始化失败"));
}

#ifdef Q_OS_LINUX
// Whether a keychain service runs on the session bus or can be started there.
bool keychainOnBus()
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    const QDBusConnectionInterface *names = bus.interface();
    const QStringList startable = names->activatableServiceNames().value();
    for (const char *name : {"org.freedesktop.secrets", "org.kde.kwalletd6", "org.kde.kwalletd5"}) {
        const QString service = QString::fromLatin1(name);
        if (names->isServiceRegistered(service) || startable.contains(service))
            return true;
    }
    return false;
}
#endif

// Only a keychain that is not there at all counts as unavailable, and so may be stood in for
// by the key file. One that refuses (locked, a dismissed prompt, access denied) must not be:
// records would end up sealed under two keys in turn.
[[noreturn]] void throwKeychainFailure(QKeychain::Error error)
{
    bool missing = error == QKeychain::NoBackendAvailable;
#ifdef Q_OS_LINUX
    // Through libsecret, a bus without a keychain service comes back as OtherError.
    missing = missing || !keychainOnBus();
#endif
    if (missing)
        throw KeychainUnavailableError(QStringLiteral("系统钥匙串不可用，无法安全保存登录信息"));
    throw SecureStoreError(
        QStringLiteral("系统钥匙串拒绝了访问（未解锁或未获授权），请解锁钥匙串后重试"));
}

void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        sodium_memzero(bytes.data(), bytes.size());
}

// What precedes the nonce, and the key name: a file only opens under the name it was written
// for, with the header it was written with.
QByteArray associatedData(const QByteArray &prefix, const QString &key)
{
    return prefix + key.toUtf8();
}

// Names the master key in a file without telling anything about it: the first bytes of a hash
// of a fixed label, keyed with the master key.
QByteArray keyIdOf(const MasterKey &key)
{
    static constexpr char label[] = "zhixiu secure store key id";
    unsigned char digest[crypto_generichash_BYTES_MIN];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char *>(label),
                       sizeof label - 1, key.data(), MasterKey::size);
    return QByteArray(reinterpret_cast<const char *>(digest), keyIdSize);
}

struct LaterDeleter
{
    void operator()(QObject *object) const { object->deleteLater(); }
};

template<typename Job> using JobPtr = std::unique_ptr<Job, LaterDeleter>;

template<typename Job> JobPtr<Job> makeJob(const QString &service, const QString &account)
{
    JobPtr<Job> job(new Job(service));
    job->setAutoDelete(false);
    // Never let QtKeychain fall back to keeping the key in a plain settings file.
    job->setInsecureFallback(false);
    job->setKey(account);
    return job;
}

QCoro::Task<void> finish(QKeychain::Job *job)
{
    // Started from the event loop, so a job that fails at once still reaches the awaiter.
    QMetaObject::invokeMethod(
        job, [job] { job->start(); }, Qt::QueuedConnection);
    co_await qCoro(job, &QKeychain::Job::finished);
}

// The keychain first; the opted-in key file only when there is no keychain at all.
class KeyFileFallback : public MasterKeySource
{
public:
    KeyFileFallback(std::shared_ptr<MasterKeySource> keychain,
                    std::shared_ptr<KeyFileKeySource> keyFile)
        : m_keychain(std::move(keychain))
        , m_keyFile(std::move(keyFile))
    { }

    QCoro::Task<std::unique_ptr<MasterKey>> load() override
    {
        try {
            auto key = co_await m_keychain->load();
            m_answered = m_keychain.get();
            co_return key;
        } catch (const KeychainUnavailableError &) { }
        m_answered = m_keyFile.get();
        static std::once_flag announced;
        std::call_once(announced, [this] {
            const QString notice
                = QStringLiteral(
                      "芷岫：系统钥匙串不可用，已按 ZHIXIU_KEY_FILE=1 改用仅本人可读的密钥文件 %1")
                      .arg(QDir::toNativeSeparators(m_keyFile->path()));
            std::fprintf(stderr, "%s\n", notice.toLocal8Bit().constData());
        });
        co_return co_await m_keyFile->load();
    }

    // A new key goes where the last load looked for it.
    QCoro::Task<void> save(const MasterKey &key) override { co_await m_answered->save(key); }
    KeyPlace place() const override
    {
        return m_answered == m_keyFile.get() ? KeyPlace::KeyFile : KeyPlace::Keychain;
    }

private:
    std::shared_ptr<MasterKeySource> m_keychain;
    std::shared_ptr<KeyFileKeySource> m_keyFile;
    MasterKeySource *m_answered = nullptr;
};

} // namespace

MasterKey::MasterKey()
{
    initSodium();
    m_data = static_cast<unsigned char *>(sodium_malloc(size));
    if (!m_data)
        throw std::bad_alloc();
}

MasterKey::~MasterKey()
{
    sodium_free(m_data);
}

KeychainKeySource::KeychainKeySource(QString service, QString account)
    : m_service(std::move(service))
    , m_account(std::move(account))
{ }

QCoro::Task<std::unique_ptr<MasterKey>> KeychainKeySource::load()
{
    auto reader = makeJob<QKeychain::ReadPasswordJob>(m_service, m_account);
    co_await finish(reader.get());
    if (reader->error() == QKeychain::NoError) {
        QByteArray text = reader->textData().toLatin1();
        auto decoded
            = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
        wipe(text);
        if (!decoded || decoded.decoded.size() != qsizetype(MasterKey::size)) {
            wipe(decoded.decoded);
            throw SecureStoreError(
                QStringLiteral("系统钥匙串中的主密钥已损坏，无法读取已保存的登录信息"));
        }
        auto key = std::make_unique<MasterKey>();
        std::memcpy(key->data(), decoded.decoded.constData(), MasterKey::size);
        wipe(decoded.decoded);
        co_return key;
    }
    if (reader->error() != QKeychain::EntryNotFound)
        throwKeychainFailure(reader->error());
    co_return std::unique_ptr<MasterKey>();
}

QCoro::Task<void> KeychainKeySource::save(const MasterKey &key)
{
    QByteArray text
        = QByteArray::fromRawData(reinterpret_cast<const char *>(key.data()), MasterKey::size)
              .toBase64();
    auto writer = makeJob<QKeychain::WritePasswordJob>(m_service, m_account);
    writer->setTextData(QString::fromLatin1(text));
    wipe(text);
    co_await finish(writer.get());
    if (writer->error() != QKeychain::NoError)
        throwKeychainFailure(writer->error());
}

KeyFileKeySource::KeyFileKeySource(QString path)
    : m_path(std::move(path))
{ }

QCoro::Task<std::unique_ptr<MasterKey>> KeyFileKeySource::load()
{
    co_return QFileInfo::exists(m_path) ? readKeyFile() : nullptr;
}

std::unique_ptr<MasterKey> KeyFileKeySource::readKeyFile() const
{
    const QFileInfo info(m_path);
    const QString shown = QDir::toNativeSeparators(m_path);
    if (info.permissions() & ~(ownerOnlyFile | QFileDevice::ReadUser | QFileDevice::WriteUser))
        throw SecureStoreError(
            QStringLiteral("密钥文件 %1 的权限过宽，只允许本人读写（0600）").arg(shown));
    if (info.size() != qint64(MasterKey::size))
        throw SecureStoreError(QStringLiteral("密钥文件 %1 的长度不对，可能已损坏").arg(shown));
    auto key = std::make_unique<MasterKey>();
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly)
        || file.read(reinterpret_cast<char *>(key->data()), MasterKey::size)
            != qint64(MasterKey::size))
        throw SecureStoreError(QStringLiteral("无法读取密钥文件 %1").arg(shown));
    return key;
}

QCoro::Task<void> KeyFileKeySource::save(const MasterKey &key)
{
    const QString shown = QDir::toNativeSeparators(m_path);
    const QString directory = QFileInfo(m_path).absolutePath();
    if (!QFileInfo::exists(directory)
        && !(QDir().mkpath(directory) && QFile::setPermissions(directory, ownerOnlyDirectory)))
        throw SecureStoreError(QStringLiteral("无法创建密钥文件 %1").arg(shown));

    QSaveFile file(m_path);
    // Restricted before the first byte goes in; the rename then makes it appear whole.
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(ownerOnlyFile)
        || file.write(reinterpret_cast<const char *>(key.data()), MasterKey::size)
            != qint64(MasterKey::size)
        || !file.commit())
        throw SecureStoreError(QStringLiteral("无法创建密钥文件 %1").arg(shown));
    co_return;
}

EncryptedSecureStore::EncryptedSecureStore(QString directory,
                                           std::shared_ptr<MasterKeySource> keySource)
    : m_directory(std::move(directory))
    , m_keySource(std::move(keySource))
    , m_gate(std::make_unique<KeyLoadGate>())
{ }

EncryptedSecureStore::~EncryptedSecureStore() = default;

std::shared_ptr<SecureStore> EncryptedSecureStore::createDefault()
{
    const QString directory = defaultDirectory();
    std::shared_ptr<MasterKeySource> source = std::make_shared<KeychainKeySource>();
    if (qEnvironmentVariable("ZHIXIU_KEY_FILE") == QLatin1String("1"))
        source = std::make_shared<KeyFileFallback>(
            std::move(source), std::make_shared<KeyFileKeySource>(keyFilePath(directory)));
    return std::make_shared<EncryptedSecureStore>(directory, std::move(source));
}

QString EncryptedSecureStore::defaultDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
        + QStringLiteral("/secure");
}

QString EncryptedSecureStore::keyFilePath(const QString &directory)
{
    return directory + QStringLiteral("/master.key");
}

QString EncryptedSecureStore::lockFilePath(const QString &directory)
{
    return directory + QStringLiteral("/master-key.lock");
}

QString EncryptedSecureStore::filePath(const QString &key) const
{
    const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256);
    return m_directory + u'/' + QString::fromLatin1(digest.toHex()) + QStringLiteral(".sealed");
}

QCoro::Task<const MasterKey *> EncryptedSecureStore::masterKey()
{
    while (!m_key) {
        if (m_loading) {
            co_await qCoro(m_gate.get(), &KeyLoadGate::settled);
            continue;
        }
        // One load at a time, so operations that start together share it.
        m_loading = true;
        std::unique_ptr<MasterKey> key;
        try {
            key = co_await loadOrMake();
        } catch (...) {
            m_loading = false;
            Q_EMIT m_gate->settled();
            throw;
        }
        m_loading = false;
        m_key = std::move(key);
        Q_EMIT m_gate->settled();
    }
    co_return m_key.get();
}

QCoro::Task<std::unique_ptr<MasterKey>> EncryptedSecureStore::loadOrMake()
{
    if (auto key = co_await m_keySource->load())
        co_return key;
    ensureDirectory();
    QLockFile lock(lockFilePath(m_directory));
    // The holder may wait on a keychain prompt for long: only a holder that is gone lets go.
    lock.setStaleLockTime(0);
    // Polled, not blocked on: the holder may be another store of this very event loop.
    while (!lock.tryLock()) {
        if (lock.error() != QLockFile::LockFailedError)
            throw SecureStoreError(QStringLiteral("无法锁定安全存储目录"));
        co_await QCoro::sleepFor(std::chrono::milliseconds(50));
    }
    // Whoever held the lock before may have made the key meanwhile.
    if (auto key = co_await m_keySource->load())
        co_return key;
    // A new key could never open what is sealed here; the records stay for their own key.
    if (holdsRecords())
        throw SecureStoreError(
            QStringLiteral("找不到已保存数据的主密钥（钥匙串未解锁、已被重置，或密钥文件已删除），"
                           "这些数据已原样保留，暂时无法打开"));
    auto key = std::make_unique<MasterKey>();
    randombytes_buf(key->data(), MasterKey::size);
    co_await m_keySource->save(*key);
    co_return key;
}

bool EncryptedSecureStore::holdsRecords() const
{
    const QDir directory(m_directory);
    if (!directory.isReadable())
        throw SecureStoreError(QStringLiteral("无法读取安全存储"));
    return !directory
                .entryList({QStringLiteral("*.sealed")}, QDir::Files | QDir::System | QDir::Hidden)
                .isEmpty();
}

void EncryptedSecureStore::ensureDirectory() const
{
    if (!QDir().mkpath(m_directory) || !QFile::setPermissions(m_directory, ownerOnlyDirectory))
        throw SecureStoreError(QStringLiteral("无法创建安全存储目录"));
}

bool EncryptedSecureStore::holds(const QString &key) const
{
    struct stat info = {};
    if (::stat(QFile::encodeName(filePath(key)).constData(), &info) == 0)
        return true;
    // Only a name that is certainly not there counts as absent; anything else is a fault.
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    throw SecureStoreError(QStringLiteral("无法读取安全存储"));
}

QCoro::Task<std::optional<QString>> EncryptedSecureStore::read(QString key)
{
    // An operation outlives its caller's interest: keep the store until it ends.
    const auto keepAlive = weak_from_this().lock();
    // Nothing sealed, nothing to open: a fresh device starts without a keychain round trip.
    if (!holds(key))
        co_return std::nullopt;
    const MasterKey *master = co_await masterKey();
    QFile file(filePath(key));
    if (!holds(key))
        co_return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        throw SecureStoreError(QStringLiteral("无法读取安全存储"));
    const QByteArray sealed = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw SecureStoreError(QStringLiteral("无法读取安全存储"));
    const bool namesKey = sealed.startsWith(formatVersion);
    const qsizetype prefixSize = namesKey ? 1 + keyIdSize : 1;
    if (!(namesKey || sealed.startsWith(keylessVersion))
        || sealed.size() < prefixSize + nonceSize + tagSize)
        throw SecureStoreError(QStringLiteral("安全存储中的数据格式无法识别"));
    const QByteArray prefix = sealed.first(prefixSize);
    if (namesKey && prefix.sliced(1) != keyIdOf(*master))
        throw SecureStoreError(
            QStringLiteral("安全存储中的数据是用另一把主密钥加密的，当前的主密钥无法打开"));

    const auto *nonce = reinterpret_cast<const unsigned char *>(sealed.constData() + prefixSize);
    const auto *cipher = nonce + nonceSize;
    const qsizetype cipherSize = sealed.size() - prefixSize - nonceSize;
    const QByteArray ad = associatedData(prefix, key);
    QByteArray plain(cipherSize - tagSize, Qt::Uninitialized);
    unsigned long long plainSize = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char *>(plain.data()), &plainSize, nullptr, cipher,
            cipherSize, reinterpret_cast<const unsigned char *>(ad.constData()), ad.size(), nonce,
            master->data())
        != 0)
        throw SecureStoreError(
            namesKey ? QStringLiteral("安全存储中的数据无法解密：文件已损坏或被改动")
                     : QStringLiteral("安全存储中的数据无法解密：文件已损坏、被改动或主密钥不符"));
    QString value = QString::fromUtf8(plain.constData(), qsizetype(plainSize));
    wipe(plain);
    co_return value;
}

QCoro::Task<void> EncryptedSecureStore::write(QString key, QString value)
{
    // An operation outlives its caller's interest: keep the store until it ends.
    const auto keepAlive = weak_from_this().lock();
    const MasterKey *master = co_await masterKey();
    ensureDirectory();

    QByteArray plain = value.toUtf8();
    const QByteArray prefix = formatVersion + keyIdOf(*master);
    const QByteArray ad = associatedData(prefix, key);
    QByteArray sealed = prefix + QByteArray(nonceSize + plain.size() + tagSize, Qt::Uninitialized);
    auto *nonce = reinterpret_cast<unsigned char *>(sealed.data() + prefix.size());
    randombytes_buf(nonce, nonceSize);
    unsigned long long cipherSize = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        nonce + nonceSize, &cipherSize, reinterpret_cast<const unsigned char *>(plain.constData()),
        plain.size(), reinterpret_cast<const unsigned char *>(ad.constData()), ad.size(), nullptr,
        nonce, master->data());
    wipe(plain);

    QSaveFile file(filePath(key));
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(ownerOnlyFile)
        || file.write(sealed) != sealed.size() || !file.commit())
        throw SecureStoreError(QStringLiteral("无法写入安全存储"));
}

QCoro::Task<void> EncryptedSecureStore::remove(QString key)
{
    // An operation outlives its caller's interest: keep the store until it ends.
    const auto keepAlive = weak_from_this().lock();
    if (!holds(key))
        co_return;
    // Only the holder of the key may delete what it sealed.
    co_await masterKey();
    QFile file(filePath(key));
    if (holds(key) && !file.remove())
        throw SecureStoreError(QStringLiteral("无法删除安全存储中的数据"));
}

} // namespace zhixiu::platform

#include "encrypted_secure_store.moc"
