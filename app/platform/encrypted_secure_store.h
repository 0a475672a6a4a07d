#pragma once

#include "platform/secure_store.h"

#include <QString>

#include <cstddef>
#include <memory>

namespace zhixiu::platform {

// 32 bytes of key material in guarded memory (libsodium), wiped when released.
class MasterKey
{
public:
    static constexpr std::size_t size = 32;

    MasterKey();
    ~MasterKey();
    MasterKey(const MasterKey &) = delete;
    MasterKey &operator=(const MasterKey &) = delete;

    unsigned char *data() { return m_data; }
    const unsigned char *data() const { return m_data; }

private:
    unsigned char *m_data;
};

// There is no OS keychain at all (no backend, no keychain service on the session bus), as
// opposed to one that refuses access or holds a broken entry.
class KeychainUnavailableError : public SecureStoreError
{
public:
    using SecureStoreError::SecureStoreError;
};

// Where the store's master key is kept. The store makes the key when there is none yet.
class MasterKeySource
{
public:
    virtual ~MasterKeySource() = default;
    // The key, or nullptr when the source holds none. Throws SecureStoreError when that cannot
    // be told.
    virtual QCoro::Task<std::unique_ptr<MasterKey>> load() = 0;
    // Keeps a newly made key. Throws SecureStoreError when it cannot.
    virtual QCoro::Task<void> save(const MasterKey &key) = 0;
    virtual KeyPlace place() const { return KeyPlace::Keychain; }
};

// The key kept in the OS keychain (Secret Service, KWallet, Credential Manager).
class KeychainKeySource : public MasterKeySource
{
public:
    explicit KeychainKeySource(QString service = QStringLiteral("cn.zhixiu.desktop"),
                               QString account = QStringLiteral("master-key"));
    QCoro::Task<std::unique_ptr<MasterKey>> load() override;
    QCoro::Task<void> save(const MasterKey &key) override;

private:
    QString m_service;
    QString m_account;
};

// The key in a file readable only by its owner, for machines without a keychain.
class KeyFileKeySource : public MasterKeySource
{
public:
    explicit KeyFileKeySource(QString path);
    QCoro::Task<std::unique_ptr<MasterKey>> load() override;
    QCoro::Task<void> save(const MasterKey &key) override;
    KeyPlace place() const override { return KeyPlace::KeyFile; }
    QString path() const { return m_path; }

private:
    std::unique_ptr<MasterKey> readKeyFile() const;

    QString m_path;
};

class KeyLoadGate;

// One XChaCha20-Poly1305 sealed file per key. File names are digests of the keys; the key is
// bound to the contents as associated data, so a file moved to another name does not open.
// A file carries a short id derived from the master key that sealed it, so one sealed under
// another key fails as such rather than as damaged.
// A master key is made only for a directory without sealed files, so no record is ever left
// under a key that is gone.
class EncryptedSecureStore : public SecureStore,
                             public std::enable_shared_from_this<EncryptedSecureStore>
{
public:
    EncryptedSecureStore(QString directory, std::shared_ptr<MasterKeySource> keySource);
    ~EncryptedSecureStore() override;

    // The store of this user: the key from the keychain; without a keychain, a key file only
    // when ZHIXIU_KEY_FILE=1, otherwise every write fails and so does every read or delete of a
    // record that exists. A key without a record reads as absent without touching the keychain.
    static std::shared_ptr<SecureStore> createDefault();
    static QString defaultDirectory();
    // The key file used with ZHIXIU_KEY_FILE=1.
    static QString keyFilePath(const QString &directory);
    // The lock under which a new master key is made, so that processes starting together on a
    // fresh device make one key between them.
    static QString lockFilePath(const QString &directory);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;
    // The key source's place, as far as the last load of the key told.
    KeyPlace keyPlace() const override { return m_keySource->place(); }

    // The file that holds key's value while it has one.
    QString filePath(const QString &key) const;

private:
    QCoro::Task<const MasterKey *> masterKey();
    // The source's key, or a new one when no other process made one and nothing is sealed yet.
    QCoro::Task<std::unique_ptr<MasterKey>> loadOrMake();
    void ensureDirectory() const;
    // Whether any record is sealed here; throws when that cannot be told.
    bool holdsRecords() const;
    // Whether key has a sealed file; throws when that cannot be told.
    bool holds(const QString &key) const;

    QString m_directory;
    std::shared_ptr<MasterKeySource> m_keySource;
    std::unique_ptr<MasterKey> m_key;
    bool m_loading = false;
    std::unique_ptr<KeyLoadGate> m_gate;
};

} // namespace zhixiu::platform
