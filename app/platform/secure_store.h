#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>
#include <stdexcept>

namespace zhixiu::platform {

// A read, write or delete that could not be carried out (no keychain, a file that fails
// authentication, a disk error). Never used for "absent".
class SecureStoreError : public std::runtime_error
{
public:
    explicit SecureStoreError(const QString &message)
        : std::runtime_error(message.toStdString())
    { }
    QString message() const { return QString::fromStdString(what()); }
};

// Where the key that seals the records is kept, as the user is told.
enum class KeyPlace { Keychain, KeyFile };

// One text value per key, for everything secret or personal.
class SecureStore
{
public:
    virtual ~SecureStore() = default;
    virtual KeyPlace keyPlace() const { return KeyPlace::Keychain; }
    // The value, or nullopt when the key holds none. Throws SecureStoreError on failure.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    // Deleting a missing key is not an error.
    virtual QCoro::Task<void> remove(QString key) = 0;
};

} // namespace zhixiu::platform
